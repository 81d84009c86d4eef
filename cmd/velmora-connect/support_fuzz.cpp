// The support endpoint's answer as the command reads it: a reference is taken only from a 200
// answer and only when it keeps the reference's form, and the output line is always one JSON
// object whose one member reads back as the reference or the sentence.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cmd/velmora-connect/support.h"
#include "internal/enrol/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" void VelmoraFuzzSeeds(void (*add)(const uint8_t*, size_t)) {
  using namespace std::literals;
  for (const std::string_view seed :
       {"\0{\"ref\":\"VL-4K7Q\",\"other\":1}"sv, "\0{\"REF\":\"VL-ABCDEF\"}"sv,
        "\0{\"ref\":\"VL-ABC\"}"sv, "\0{\"ref\":\"VL-4\\u0007Q\"}"sv, "\1{\"ref\":\"VL-4K7Q\"}"sv,
        "\2{\"ref\":\"VL-4K7Q\"}"sv, "\0{\"ref\":\"VL-\\u003c\\u2028>\"}"sv, "\0VL-4K7Q"sv,
        "\3{\"ref\":\"VL-4K7Q\"}"sv}) {
    add(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr int kStatuses[] = {200, 429, 302, 500};
  const int status = kStatuses[data[0] % 4];
  const bool cut = data[0] >= 128;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto answer = velmora::connect::answerOf(status, body, cut);
  Check(answer.ref.empty() != answer.error.empty());
  if (!answer.ref.empty()) {
    Check(status == 200 && !cut);
    Check(answer.ref.size() >= 7 && answer.ref.size() <= 9 && answer.ref.starts_with("VL-"));
    Check(velmora::enrol::CheckText("ref", answer.ref).has_value());
  }
  if (status == 429) {
    Check(answer.error == "Too many reports from this network. Try again in an hour.");
  }
  const std::string line = velmora::connect::supportJSON(answer);
  Check(line.ends_with('\n') && line.find('\n') == line.size() - 1);
  for (const char c : {'<', '>', '&'}) Check(line.find(c) == std::string::npos);
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  Check(!parsed.is_discarded() && parsed.is_object() && parsed.size() == 1);
  if (!answer.ref.empty()) {
    Check(parsed.contains("ref") && parsed["ref"] == answer.ref);
  } else {
    Check(parsed.contains("error") && parsed["error"] == answer.error);
  }
  return 0;
}
