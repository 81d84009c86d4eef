// The forms of the link API's answers and their decoding: strict for every answer but the
// unlink answer, whose decoding is lenient.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace velmora::enrol {

// Binds an answer's keys to optional fields; a key that is absent, or JSON null, stays empty.
class AnswerForm {
 public:
  AnswerForm& Text(std::string_view key, std::optional<std::string>& out);
  AnswerForm& Int(std::string_view key, std::optional<std::int64_t>& out);
  AnswerForm& Bool(std::string_view key, std::optional<bool>& out);
  AnswerForm& IntList(std::string_view key, std::optional<std::vector<std::int64_t>>& out);

  // One object with only the bound keys, exact case, none twice, values of the bound types,
  // nothing after it. Every failure is a ProtocolError.
  base::Result<void> DecodeStrict(std::string_view body) const;
  // One object; keys matched ignoring letter case, unknown keys ignored, the last of repeated keys
  // counts. False when the body does not decode.
  bool DecodeLenient(std::string_view body) const;

 private:
  using Out = std::variant<std::optional<std::string>*, std::optional<std::int64_t>*,
                           std::optional<bool>*, std::optional<std::vector<std::int64_t>>*>;
  struct Field {
    std::string_view key;
    Out out;
  };
  bool Known(std::string_view key) const;

  std::vector<Field> fields_;
};

// The strict form of an error answer.
struct errorBody {
  std::optional<std::string> error;
  std::optional<std::string> state;
  std::optional<std::int64_t> retry_in;
  std::optional<std::vector<std::int64_t>> protocols;  // accepted, not used

  base::Result<void> Decode(std::string_view body);
};

// Whether a Content-Type value names JSON: it must parse as a media type, whose parameters (a
// character set, say) are ignored, and the type must be application/json in any letter case.
bool IsJSONContentType(std::string_view content_type);

// The error for an answer that is not 200 (nor one that the request step settled itself).
base::Error errorFrom(int status, std::string_view body);

}  // namespace velmora::enrol
