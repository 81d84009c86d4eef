// The viewer's offer through the filter. Besides sanitizer cleanliness: no candidate attribute
// the stack would read survives unless admitted: each one left in the message, read by the
// stack's own candidate reader, is UDP over a private IPv4 address, and reads back as usable;
// each one set aside is a ".local" name over UDP.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/media/direct/sdp_filter.h"
#include "internal/media/direct/stack_reader_fuzz.h"

namespace {

using namespace velmora::media::direct;

[[noreturn]] void Broken(const char* what, std::string_view value) {
  std::fprintf(stderr, "offer filter broken: %s: %.*s\n", what, static_cast<int>(value.size()),
               value.data());
  std::abort();
}

void Check(const GstSDPAttribute& attribute) {
  // The stack takes candidates from attributes of exactly this key.
  if (attribute.key == nullptr || std::string_view(attribute.key) != "candidate") return;
  const std::string value = attribute.value != nullptr ? attribute.value : "";
  fuzz::StackReadsOnlyPrivateUdp("a=candidate:" + value);
  const auto ours = ParseCandidate("candidate:" + value);
  if (!ours || Admit(*ours) != Admission::usable) Broken("a candidate not admitted", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto filtered = FilterOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!filtered) return 0;
  const GstSDPMessage& message = *filtered->sdp;
  for (guint i = 0; i < gst_sdp_message_attributes_len(&message); ++i) {
    Check(*gst_sdp_message_get_attribute(&message, i));
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(&message); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&message, m);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      Check(*gst_sdp_media_get_attribute(media, i));
    }
  }
  for (const PendingCandidate& pending : filtered->to_resolve) {
    if (Admit(pending.candidate) != Admission::resolve) {
      Broken("set aside but not a .local name", pending.candidate.Text());
    }
    if (pending.media_index >= gst_sdp_message_medias_len(&message)) {
      Broken("set aside for no section", pending.candidate.Text());
    }
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const std::string head =
      "v=0\r\no=- 3912 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=sctp-port:5000\r\n";
  const std::string public_host = "candidate:1 1 udp 2130706431 8.8.8.8 40000 typ host";
  for (const std::string& line : std::vector<std::string>{
           "a=candidate:1 1 udp 2130706431 192.168.1.20 5000 typ host",
           "a=candidate:3 1 udp 2130706431 4a9c-77e1.local 5002 typ host",
           "a=candidate:6 1 tcp 2105524479 10.77.0.2 9 typ host tcptype active",
           "a=candidate:7 1 udp 1694498815 203.0.113.5 5005 typ srflx raddr 10.77.0.2 rport 5001",
           "a=candidate:1 1 udp  134744072 10.0.0.1 40000 typ host",
           " a=" + public_host,
           "\ta=" + public_host,
           "\fa=" + public_host,
           "a= " + public_host,
           "a=\t" + public_host,
           "a=" + public_host + "\r ",
           std::string("a=Candidate:1 1 udp 2130706431 8.8.8.8 40000 typ host"),
       }) {
    const std::string seed = head + line + "\r\na=end-of-candidates\r\n";
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
