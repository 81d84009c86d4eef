#include "internal/media/direct/sdp_answer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {
namespace {

constexpr std::string_view kPrint =
    "sha-256 3F:5B:89:A0:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:"
    "08:09:0A:0B:0C";

// A browser's offer: an audio section it will not get, then the data channel.
std::string offer(std::string_view data_lines = "a=setup:actpass\r\na=sctp-port:5001\r\n"
                                                "a=max-message-size:1048576\r\n") {
  return std::string(
             "v=0\r\no=- 46117 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
             "a=mid:1\r\na=ice-ufrag:Xk3f\r\na=ice-pwd:1hA9f0bXkz2Yw7qPq6mN0aB3\r\n"
             "a=fingerprint:") +
         std::string(kPrint) + "\r\n" + std::string(data_lines);
}

base::Result<OfferedTransport> read(const std::string& text) {
  auto filtered = FilterOffer(text);
  if (!filtered) return base::Fail(filtered.error());
  return ReadOffer(*filtered->sdp);
}

TEST(SdpAnswer, ReadsTheDataSectionAndAnswersItAlone) {
  const std::string text = offer();
  const auto filtered = FilterOffer(text);
  ASSERT_TRUE(filtered) << filtered.error().Message();
  const auto offered = ReadOffer(*filtered->sdp);
  ASSERT_TRUE(offered) << offered.error().Message();
  EXPECT_EQ(offered->media_index, 1u);
  EXPECT_EQ(offered->mid, "1");
  EXPECT_EQ(offered->ice_ufrag, "Xk3f");
  EXPECT_EQ(offered->fingerprint, kPrint);
  EXPECT_EQ(offered->setup, DtlsSetup::actpass);
  EXPECT_EQ(offered->sctp_port, 5001);
  EXPECT_EQ(offered->max_message_size, 1048576u);

  const std::string answer =
      WriteAnswer(*filtered->sdp, *offered,
                  {.ice_ufrag = "abcd", .ice_pwd = "0123456789012345678901", .fingerprint = "sha-256 AA",
                   .dtls_client = AnswerAsDtlsClient(offered->setup), .sctp_port = 5000,
                   .max_message_size = 262144, .session_id = 7});
  EXPECT_EQ(answer,
            "v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 1\r\n"
            "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
            "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\na=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 AA\r\na=setup:active\r\na=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n");
  // What this side writes, its own reader takes.
  EXPECT_TRUE(FilterOffer(answer));
}

TEST(SdpAnswer, DefaultsAndRoles) {
  const auto plain = read(offer(""));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->sctp_port, 5000);
  EXPECT_EQ(plain->max_message_size, 65536u);
  EXPECT_EQ(plain->setup, DtlsSetup::actpass);
  const auto active = read(offer("a=setup:active\r\n"));
  ASSERT_TRUE(active);
  EXPECT_FALSE(AnswerAsDtlsClient(active->setup));
  const auto passive = read(offer("a=setup:passive\r\n"));
  ASSERT_TRUE(passive);
  EXPECT_TRUE(AnswerAsDtlsClient(passive->setup));
}

TEST(SdpAnswer, RefusesWhatItCannotAnswer) {
  const std::string whole = offer();
  const auto without = [&](std::string_view line) {
    std::string text = whole;
    text.erase(text.find(line), line.size());
    return text;
  };
  const auto with = [&](std::string_view line) { return offer(line); };
  for (const std::string& text : {
           without("a=ice-ufrag:Xk3f\r\n"),
           without("a=ice-pwd:1hA9f0bXkz2Yw7qPq6mN0aB3\r\n"),
           without("a=fingerprint:" + std::string(kPrint) + "\r\n"),
           with("a=setup:holdconn\r\n"),
           with("a=sctp-port:0\r\n"),
           with("a=sctp-port:70000\r\n"),
           with("a=max-message-size:-1\r\n"),
           whole.substr(0, whole.find("a=ice-ufrag")) + "a=ice-ufrag:a b\r\n" +
               whole.substr(whole.find("a=ice-pwd")),
       }) {
    EXPECT_FALSE(read(text)) << text;
  }
}

}  // namespace
}  // namespace velmora::media::direct
