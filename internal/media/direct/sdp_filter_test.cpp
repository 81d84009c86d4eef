#include "internal/media/direct/sdp_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::media::direct {
namespace {

std::string offer(const std::vector<std::string>& candidates, std::string_view end = "\r\n") {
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
  for (const std::string& candidate : candidates) line("a=" + candidate);
  line("a=end-of-candidates");
  line("a=ice-ufrag:abcd");
  return sdp;
}

TEST(FilterOffer, KeepsPrivateIPv4SetsLocalAsideDropsTheRest) {
  const std::string kept1 = "candidate:1 1 udp 2130706431 192.168.1.20 5000 typ host";
  const std::string kept2 = "candidate:2 1 udp 2130706431 10.77.0.2 5001 typ host";
  const std::string local = "candidate:3 1 udp 2130706431 4a9c-77e1.local 5002 typ host";
  for (const std::string_view end : {"\r\n", "\n"}) {
    const auto filtered = FilterOffer(
        offer({kept1, "candidate:4 1 udp 2130706431 8.8.8.8 5003 typ host", local,
               "candidate:5 1 udp 2130706431 2001:db8::1 5004 typ host",
               "candidate:6 1 tcp 2105524479 10.77.0.2 9 typ host tcptype active",
               "candidate:7 1 udp 1694498815 203.0.113.5 5005 typ srflx raddr 10.77.0.2 rport 5001",
               "candidate:garbage", kept2},
              end));
    ASSERT_TRUE(filtered) << filtered.error().Message();
    EXPECT_EQ(filtered->sdp, offer({kept1, kept2}, end));
    EXPECT_EQ(filtered->dropped, 5u);
    ASSERT_EQ(filtered->to_resolve.size(), 1u);
    EXPECT_EQ(filtered->to_resolve[0].media_index, 0u);
    EXPECT_EQ(filtered->to_resolve[0].candidate.Text(), local);
  }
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
  EXPECT_EQ(filtered->sdp,
            "v=0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=candidate:4 1 udp 2130706431 10.0.0.4 5000 typ host");
  EXPECT_EQ(filtered->dropped, 2u);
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
