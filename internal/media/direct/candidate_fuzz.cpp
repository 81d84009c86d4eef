// A candidate line as the viewer trickles it. Besides sanitizer cleanliness: a line that parses
// writes back to itself (fields and text), and one admitted as usable is read by the stack's own
// reader, in our writing, as UDP over a private IPv4 address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/media/direct/address.h"
#include "internal/media/direct/stack_reader_fuzz.h"

namespace {

using namespace velmora::media::direct;

[[noreturn]] void Broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "candidate parser broken: %s: %s\n", what, text.c_str());
  std::abort();
}

bool Same(const Candidate& a, const Candidate& b) {
  return a.foundation == b.foundation && a.component == b.component && a.transport == b.transport &&
         a.priority == b.priority && a.address == b.address && a.port == b.port &&
         a.type == b.type && a.rest == b.rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseCandidate(line);
  if (!parsed) return 0;
  const std::string text = parsed->Text();
  const auto again = ParseCandidate(text);
  if (!again || !Same(*parsed, *again) || again->Text() != text) Broken("no round trip", text);
  if (Admit(*parsed) == Admission::usable) fuzz::StackReadsOnlyPrivateUdp("a=" + text);
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (const std::string_view seed : {
           "a=candidate:842163049 1 UDP 1677729535 192.168.1.20 51000 typ srflx raddr 0.0.0.0 "
           "rport 0 generation 0\r\n",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\r ",
           "candidate:1 1 udp 2130706431 169.254.3.4 5000 typ host",
           "candidate:1 1 udp 2130706431 8.8.8.8 5000 typ host",
           "candidate:1 1 udp 2130706431 2001:db8::1 5000 typ host",
           "candidate:1 1 tcp 2105524479 192.168.1.20 9 typ host tcptype active",
           "candidate:1 1 udp 2130706431 4A9C-77E1.LOCAL. 5000 typ host",
           "candidate:1 1 udp  134744072 10.0.0.1 5000 typ host",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host generation 0 \r",
       }) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
