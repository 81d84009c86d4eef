#include "internal/media/direct/sdp_filter.h"

#include <glib.h>

#include <algorithm>
#include <optional>

namespace velmora::media::direct {

namespace {

constexpr std::string_view kCandidateKey = "candidate";

// Any key the stack might take for a candidate attribute: blanks around it and letter case do
// not make it safe.
bool candidateKey(std::string_view key) {
  while (!key.empty() && g_ascii_isspace(key.front())) key.remove_prefix(1);
  while (!key.empty() && g_ascii_isspace(key.back())) key.remove_suffix(1);
  return key.size() == kCandidateKey.size() &&
         g_ascii_strncasecmp(key.data(), kCandidateKey.data(), key.size()) == 0;
}

struct Verdict {
  Admission admission = Admission::refused;
  std::optional<Candidate> candidate;
  std::string why;
};

Verdict judge(const char* value) {
  const std::string line = std::string("candidate:") + (value != nullptr ? value : "");
  base::Result<Candidate> candidate = ParseCandidate(line);
  if (!candidate) return {Admission::refused, std::nullopt, candidate.error().Message()};
  const Admission admission = Admit(*candidate);
  std::string why;
  if (admission == Admission::refused) why = Refusal(*candidate).Message();
  return {admission, std::move(*candidate), std::move(why)};
}

// The value without its "candidate:" in front, as the attribute carries it.
std::string attributeValue(const Candidate& candidate) {
  return candidate.Text().substr(kCandidateKey.size() + 1);
}

}  // namespace

bool DataChannelSection(const GstSDPMedia& media) {
  const char* kind = gst_sdp_media_get_media(&media);
  if (kind == nullptr || std::string_view(kind) != "application") return false;
  for (guint i = 0; i < gst_sdp_media_formats_len(&media); ++i) {
    const char* format = gst_sdp_media_get_format(&media, i);
    if (format != nullptr && std::string_view(format) == "webrtc-datachannel") return true;
  }
  return false;
}

std::string SdpText(const GstSDPMessage& message) {
  gchar* text = gst_sdp_message_as_text(&message);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

base::Result<FilteredOffer> FilterOffer(std::string_view sdp) {
  // The stack's reader stops at a NUL; so does this copy.
  const std::string text(sdp.substr(0, std::min(sdp.find('\0'), sdp.size())));
  if (text.empty()) return base::Fail("the offer is empty");
  GstSDPMessage* parsed = nullptr;
  const GstSDPResult read = gst_sdp_message_new_from_text(text.c_str(), &parsed);
  FilteredOffer out{.sdp = SdpMessage(parsed), .to_resolve = {}, .refused = {}};
  if (read != GST_SDP_OK || parsed == nullptr) return base::Fail("the offer is not SDP");
  GstSDPMessage* message = out.sdp.get();

  // A session-level candidate belongs to no section: none stays.
  for (guint i = 0; i < gst_sdp_message_attributes_len(message);) {
    const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(message, i);
    if (!candidateKey(attribute->key != nullptr ? attribute->key : "")) {
      ++i;
      continue;
    }
    out.refused.push_back({attribute->value != nullptr ? attribute->value : "",
                           "a candidate outside any media section"});
    gst_sdp_message_remove_attribute(message, i);
  }

  bool has_data_channel = false;
  const guint medias = gst_sdp_message_medias_len(message);
  for (guint index = 0; index < medias; ++index) {
    // The message owns its sections; changing one in place is how the reader's API edits it.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, index));
    has_data_channel = has_data_channel || DataChannelSection(*media);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media);) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
      if (!candidateKey(attribute->key != nullptr ? attribute->key : "")) {
        ++i;
        continue;
      }
      Verdict verdict = judge(attribute->value);
      if (verdict.admission == Admission::usable) {
        // Our own writing of what was judged: the stack reads nothing else.
        GstSDPAttribute admitted{};
        gst_sdp_attribute_set(&admitted, kCandidateKey.data(),
                              attributeValue(*verdict.candidate).c_str());
        gst_sdp_media_replace_attribute(media, i, &admitted);
        ++i;
        continue;
      }
      if (verdict.admission == Admission::resolve) {
        out.to_resolve.push_back({index, std::move(*verdict.candidate)});
      } else {
        out.refused.push_back(
            {attribute->value != nullptr ? attribute->value : "", std::move(verdict.why)});
      }
      gst_sdp_media_remove_attribute(media, i);
    }
  }
  if (!has_data_channel) {
    return base::Fail("the offer has no \"m=application ... webrtc-datachannel\" section");
  }
  return out;
}

}  // namespace velmora::media::direct
