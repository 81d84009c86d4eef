#include "internal/media/direct/sdp_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::media::direct {
namespace {

std::string offer(const std::vector<std::string>& lines, std::string_view end = "\r\n") {
  std::string sdp;
  const auto line = [&](std::string_view text) {
    sdp.append(text);
    sdp.append(end);
  };
  line("v=0");
  line("o=- 3912 1 IN IP4 0.0.0.0");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE 0");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=mid:0");
  line("a=sctp-port:5000");
  for (const std::string& each : lines) line(each);
  line("a=end-of-candidates");
  line("a=ice-ufrag:abcd");
  return sdp;
}

// What the stack reads as candidates: every "candidate" attribute, per section (-1: session).
std::vector<std::pair<int, std::string>> stackCandidates(const GstSDPMessage& message) {
  std::vector<std::pair<int, std::string>> out;
  for (guint i = 0; i < gst_sdp_message_attributes_len(&message); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(&message, i);
    if (std::string_view(a->key) == "candidate") out.emplace_back(-1, a->value);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(&message); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&message, m);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
      if (std::string_view(a->key) == "candidate") {
        out.emplace_back(static_cast<int>(m), a->value != nullptr ? a->value : "");
      }
    }
  }
  return out;
}

TEST(FilterOffer, KeepsPrivateIPv4SetsLocalAsideDropsTheRest) {
  const std::string kept1 = "1 1 udp 2130706431 192.168.1.20 5000 typ host";
  const std::string kept2 = "2 1 udp 2130706431 10.77.0.2 5001 typ host";
  const std::string local = "candidate:3 1 udp 2130706431 4a9c-77e1.local 5002 typ host";
  for (const std::string_view end : {"\r\n", "\n"}) {
    const auto filtered = FilterOffer(offer(
        {"a=candidate:" + kept1, "a=candidate:4 1 udp 2130706431 8.8.8.8 5003 typ host",
         "a=" + local, "a=candidate:5 1 udp 2130706431 2001:db8::1 5004 typ host",
         "a=candidate:6 1 tcp 2105524479 10.77.0.2 9 typ host tcptype active",
         "a=candidate:7 1 udp 1694498815 203.0.113.5 5005 typ srflx raddr 10.77.0.2 rport 5001",
         "a=candidate:garbage", "a=candidate:" + kept2},
        end));
    ASSERT_TRUE(filtered) << filtered.error().Message();
    EXPECT_EQ(stackCandidates(*filtered->sdp),
              (std::vector<std::pair<int, std::string>>{{0, kept1}, {0, kept2}}));
    EXPECT_EQ(filtered->refused.size(), 5u);
    ASSERT_EQ(filtered->to_resolve.size(), 1u);
    EXPECT_EQ(filtered->to_resolve[0].media_index, 0u);
    EXPECT_EQ(filtered->to_resolve[0].candidate.Text(), local);
    // The rest of the offer is left as it was.
    EXPECT_NE(SdpText(*filtered->sdp).find("a=sctp-port:5000\r\n"), std::string::npos);
  }
}

// The stack's SDP reader skips blanks, tabs, line feeds and form feeds before a line's type and
// blanks or tabs after "a=": none of these lets a public address through.
TEST(FilterOffer, NoWritingOfACandidateLineSlipsPastTheFilter) {
  const std::string public_host = "candidate:1 1 udp 2130706431 8.8.8.8 40000 typ host";
  for (const std::string& line : std::vector<std::string>{
           " a=" + public_host,
           "\ta=" + public_host,
           "\fa=" + public_host,
           "\r a=" + public_host,
           "  \t a=" + public_host,
           "a= " + public_host,
           "a=\t" + public_host,
           "a=" + public_host + " ",
           "a=" + public_host + "\r",
           std::string("a=Candidate:1 1 udp 2130706431 8.8.8.8 40000 typ host"),
           std::string("a=candidate :1 1 udp 2130706431 8.8.8.8 40000 typ host"),
           std::string("a=candidate:1 1 udp  134744072 10.0.0.1 40000 typ host"),
       }) {
    const auto filtered = FilterOffer(offer({line}));
    ASSERT_TRUE(filtered) << line;
    EXPECT_TRUE(stackCandidates(*filtered->sdp).empty()) << line;
    EXPECT_EQ(filtered->refused.size(), 1u) << line;
  }
  // The same blanks around a private one: it stays, in our own writing.
  const auto kept = FilterOffer(
      offer({" a=\tcandidate:1 1 udp 2130706431 10.0.0.1 40000 typ host \r", "a=candidate:2 1 "
                                                                               "udp 1 10.0.0.2 "
                                                                               "40001 typ host"},
            "\n"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(stackCandidates(*kept->sdp),
            (std::vector<std::pair<int, std::string>>{
                {0, "1 1 udp 2130706431 10.0.0.1 40000 typ host"},
                {0, "2 1 udp 1 10.0.0.2 40001 typ host"}}));
}

TEST(FilterOffer, SectionIndexAndSessionLevelCandidates) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\r\n"
      "a=candidate:2 1 udp 2130706431 a.local 5000 typ host\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:3 1 udp 2130706431 b.local 5000 typ host\r\n"
      "a=candidate:4 1 udp 2130706431 10.0.0.4 5000 typ host";  // no line end at all
  const auto filtered = FilterOffer(sdp);
  ASSERT_TRUE(filtered) << filtered.error().Message();
  EXPECT_EQ(stackCandidates(*filtered->sdp), (std::vector<std::pair<int, std::string>>{
                                                 {1, "4 1 udp 2130706431 10.0.0.4 5000 typ host"}}));
  EXPECT_EQ(filtered->refused.size(), 2u);
  ASSERT_EQ(filtered->to_resolve.size(), 1u);
  EXPECT_EQ(filtered->to_resolve[0].media_index, 1u);
  EXPECT_EQ(filtered->to_resolve[0].candidate.address, "b.local");
}

TEST(FilterOffer, NeedsADataChannelSection) {
  for (const char* sdp : {
           "",
           "garbage",
           "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
           "v=0\r\nm=application 9 UDP/DTLS/SCTP 5000\r\n",
           "v=0\r\nm=application webrtc-datachannel\r\n",
           "v=0\r\nm=video 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
           "v=0\r\na=m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       }) {
    EXPECT_FALSE(FilterOffer(sdp)) << sdp;
  }
  EXPECT_TRUE(FilterOffer("m=application 9 DTLS/SCTP webrtc-datachannel"));
}

}  // namespace
}  // namespace velmora::media::direct
