#include "internal/media/direct/sdp_answer.h"

#include <glib.h>

#include <charconv>
#include <string_view>

#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {

namespace {

// The section's own value, else the session's.
const char* inherited(const GstSDPMessage& offer, const GstSDPMedia& media, const char* key) {
  const char* value = gst_sdp_media_get_attribute_val(&media, key);
  return value != nullptr ? value : gst_sdp_message_get_attribute_val(&offer, key);
}

// ICE's characters: letters, digits, "+" and "/".
bool iceText(std::string_view text, std::size_t least) {
  if (text.size() < least || text.size() > 256) return false;
  for (const char c : text) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

// A token of ours to write back: printable, no blank.
bool token(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (const char c : text) {
    if (!g_ascii_isgraph(c)) return false;
  }
  return true;
}

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

// The SHA-256 fingerprint when the offer gives several, else its first.
const char* fingerprint(const GstSDPMessage& offer, const GstSDPMedia& media) {
  const char* first = nullptr;
  const auto look = [&](auto get, const auto* holder) -> const char* {
    for (guint n = 0;; ++n) {
      const char* value = get(holder, "fingerprint", n);
      if (value == nullptr) return nullptr;
      if (first == nullptr) first = value;
      if (g_ascii_strncasecmp(value, "sha-256 ", 8) == 0) return value;
    }
  };
  if (const char* found = look(gst_sdp_media_get_attribute_val_n, &media)) return found;
  if (first != nullptr) return first;
  if (const char* found = look(gst_sdp_message_get_attribute_val_n, &offer)) return found;
  return first;
}

}  // namespace

base::Result<OfferedTransport> ReadOffer(const GstSDPMessage& offer) {
  const guint medias = gst_sdp_message_medias_len(&offer);
  guint index = 0;
  while (index < medias && !DataChannelSection(*gst_sdp_message_get_media(&offer, index))) ++index;
  if (index == medias) {
    return base::Fail("the offer has no \"m=application ... webrtc-datachannel\" section");
  }
  const GstSDPMedia& media = *gst_sdp_message_get_media(&offer, index);
  OfferedTransport out;
  out.media_index = index;

  if (const char* mid = gst_sdp_media_get_attribute_val(&media, "mid"); mid != nullptr) {
    if (!token(mid)) return base::Fail("the offer's mid is malformed");
    out.mid = mid;
  }
  const char* ufrag = inherited(offer, media, "ice-ufrag");
  const char* pwd = inherited(offer, media, "ice-pwd");
  if (ufrag == nullptr || pwd == nullptr) return base::Fail("the offer has no ICE credentials");
  if (!iceText(ufrag, 4) || !iceText(pwd, 22)) {
    return base::Fail("the offer's ICE credentials are malformed");
  }
  out.ice_ufrag = ufrag;
  out.ice_pwd = pwd;

  const char* print = fingerprint(offer, media);
  if (print == nullptr) return base::Fail("the offer has no DTLS fingerprint");
  out.fingerprint = print;

  if (const char* setup = inherited(offer, media, "setup"); setup != nullptr) {
    const std::string_view role = setup;
    if (role == "actpass") {
      out.setup = DtlsSetup::actpass;
    } else if (role == "active") {
      out.setup = DtlsSetup::active;
    } else if (role == "passive") {
      out.setup = DtlsSetup::passive;
    } else {
      return base::Fail("the offer's DTLS setup is not actpass, active or passive");
    }
  }
  if (const char* port = gst_sdp_media_get_attribute_val(&media, "sctp-port"); port != nullptr) {
    if (!number(port, out.sctp_port) || out.sctp_port == 0) {
      return base::Fail("the offer's SCTP port is malformed");
    }
  }
  if (const char* size = gst_sdp_media_get_attribute_val(&media, "max-message-size");
      size != nullptr) {
    if (!number(size, out.max_message_size)) {
      return base::Fail("the offer's largest message size is malformed");
    }
  }
  return out;
}

std::string WriteAnswer(const GstSDPMessage& offer, const OfferedTransport& offered,
                        const LocalTransport& local) {
  std::string out =
      "v=0\r\n"
      "o=- " +
      std::to_string(local.session_id) +
      " 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n";
  const char* bundle = gst_sdp_message_get_attribute_val(&offer, "group");
  if (bundle != nullptr && std::string_view(bundle).starts_with("BUNDLE") && !offered.mid.empty()) {
    out += "a=group:BUNDLE " + offered.mid + "\r\n";
  }
  const guint medias = gst_sdp_message_medias_len(&offer);
  for (guint index = 0; index < medias; ++index) {
    const GstSDPMedia& media = *gst_sdp_message_get_media(&offer, index);
    const char* mid = gst_sdp_media_get_attribute_val(&media, "mid");
    if (index != offered.media_index) {
      // Declined: the kind, protocol and formats as offered, where they are plain tokens.
      const char* kind = gst_sdp_media_get_media(&media);
      const char* proto = gst_sdp_media_get_proto(&media);
      out += "m=";
      out += kind != nullptr && token(kind) ? kind : "application";
      out += " 0 ";
      out += proto != nullptr && token(proto) ? proto : "UDP/DTLS/SCTP";
      bool any = false;
      for (guint f = 0; f < gst_sdp_media_formats_len(&media); ++f) {
        const char* format = gst_sdp_media_get_format(&media, f);
        if (format == nullptr || !token(format)) continue;
        out += ' ';
        out += format;
        any = true;
      }
      if (!any) out += " 0";
      out += "\r\nc=IN IP4 0.0.0.0\r\n";
      if (mid != nullptr && token(mid)) out += "a=mid:" + std::string(mid) + "\r\n";
      continue;
    }
    out +=
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\n";
    if (!offered.mid.empty()) out += "a=mid:" + offered.mid + "\r\n";
    out += "a=ice-ufrag:" + local.ice_ufrag + "\r\n";
    out += "a=ice-pwd:" + local.ice_pwd + "\r\n";
    out += "a=ice-options:trickle\r\n";
    out += "a=fingerprint:" + local.fingerprint + "\r\n";
    out += local.dtls_client ? "a=setup:active\r\n" : "a=setup:passive\r\n";
    out += "a=sctp-port:" + std::to_string(local.sctp_port) + "\r\n";
    out += "a=max-message-size:" + std::to_string(local.max_message_size) + "\r\n";
  }
  return out;
}

}  // namespace velmora::media::direct
