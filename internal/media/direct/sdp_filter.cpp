#include "internal/media/direct/sdp_filter.h"

#include <algorithm>
#include <optional>

namespace velmora::media::direct {

namespace {

// The line without its end ("\n" or "\r\n").
std::string_view bare(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "m=application <port> <proto> <fmt> ..." with "webrtc-datachannel" among the formats.
bool isDataChannelSection(std::string_view line) {
  if (!line.starts_with("m=application ")) return false;
  line.remove_prefix(2);
  int field = 0;
  while (!line.empty()) {
    const std::size_t end = std::min(line.find(' '), line.size());
    if (field >= 3 && line.substr(0, end) == "webrtc-datachannel") return true;
    line.remove_prefix(std::min(end + 1, line.size()));
    ++field;
  }
  return false;
}

}  // namespace

base::Result<FilteredOffer> FilterOffer(std::string_view sdp) {
  FilteredOffer out;
  out.sdp.reserve(sdp.size());
  std::optional<std::size_t> media_index;
  bool has_data_channel = false;
  while (!sdp.empty()) {
    const std::size_t end = std::min(sdp.find('\n'), sdp.size() - 1) + 1;
    const std::string_view line = sdp.substr(0, end);
    sdp.remove_prefix(end);
    const std::string_view text = bare(line);
    if (text.starts_with("m=")) {
      media_index = media_index ? *media_index + 1 : 0;
      has_data_channel = has_data_channel || isDataChannelSection(text);
    } else if (text.starts_with("a=candidate:")) {
      base::Result<Candidate> candidate = ParseCandidate(text);
      const Admission admission = candidate ? Admit(*candidate) : Admission::refused;
      // A session-level candidate belongs to no section: the stack would not know where to put it.
      if (admission == Admission::resolve && media_index) {
        out.to_resolve.push_back({*media_index, std::move(*candidate)});
        continue;
      }
      if (admission != Admission::usable || !media_index) {
        ++out.dropped;
        continue;
      }
    }
    out.sdp.append(line);
  }
  if (!has_data_channel) {
    return base::Fail("the offer has no \"m=application ... webrtc-datachannel\" section");
  }
  return out;
}

}  // namespace velmora::media::direct
