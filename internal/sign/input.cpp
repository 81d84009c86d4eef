#include "internal/sign/input.h"

#include <array>

#include "internal/sign/errors.h"
#include "internal/sign/ids.h"

namespace velmora::sign {
namespace {

struct PurposeRule {
  Purpose word;
  bool (*valid_subject)(std::string_view);
};

constexpr std::array<PurposeRule, 6> kPurposes{{
    {kPurposeControl, ValidDeviceID},
    {kPurposeStream, ValidDeviceID},
    {kPurposeUnlink, ValidDeviceID},
    {kPurposeCancel, ValidEnrolmentID},
    {kPurposeConfirm, ValidEnrolmentID},
    {kPurposeCollect, ValidEnrolmentID},
}};

void Append(std::vector<std::uint8_t>& out, std::string_view part) {
  out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Input(Purpose purpose, std::string_view subject,
                                              std::string_view nonce, std::string_view stream_id) {
  const PurposeRule* rule = nullptr;
  for (const PurposeRule& r : kPurposes) {
    if (r.word == purpose) rule = &r;
  }
  if (rule == nullptr) return base::Fail("{}: purpose {:?}", ErrBadArgument, purpose);
  if (!rule->valid_subject(subject)) {
    return base::Fail("{}: subject for {}", ErrBadArgument, purpose);
  }
  if (!ValidNonce(nonce)) return base::Fail("{}: nonce", ErrBadArgument);
  const bool with_stream = purpose == kPurposeStream;
  if (with_stream && !ValidStreamID(stream_id)) {
    return base::Fail("{}: stream_id", ErrBadArgument);
  }
  if (!with_stream && !stream_id.empty()) {
    return base::Fail("{}: stream_id given for {}", ErrBadArgument, purpose);
  }

  std::vector<std::uint8_t> out;
  out.reserve(kDomainLabel.size() + purpose.size() + subject.size() + nonce.size() +
              stream_id.size() + 4);
  Append(out, kDomainLabel);
  for (const std::string_view part : {purpose, subject, nonce}) {
    out.push_back(0);
    Append(out, part);
  }
  if (with_stream) {
    out.push_back(0);
    Append(out, stream_id);
  }
  return out;
}

}  // namespace velmora::sign
