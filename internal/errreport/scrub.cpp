#include "internal/errreport/scrub.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <utility>

namespace velmora::errreport {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const auto cont = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (b0 == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (b0 == 0xF0 && byte(i + 1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && byte(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The character (valid sequence or single byte) that ends just before text[end].
std::string_view CharBefore(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    if (Utf8Length(text, end - n) == n) return text.substr(end - n, n);
  }
  return text.substr(end - 1, 1);
}

std::string_view CharAt(std::string_view text, std::size_t i) {
  const std::size_t n = Utf8Length(text, i);
  return text.substr(i, n == 0 ? 1 : n);
}

// Letters and digits of any script, "_" and "-" join a name to its neighbour.
bool JoinsName(std::string_view ch) {
  static const RE2 kWordChar(R"([\pL\pN_-])");
  return RE2::FullMatch(ch, kWordChar);
}

struct Rule {
  RE2 pattern;
  std::string rewrite;
  Rule(const char* p, const char* r) : pattern(p), rewrite(r) {}
};

// Applied in this order: each rule sees what the earlier ones left. IPv4 addresses go before
// IPv6 ones: the IPv6 rule would otherwise take "1:443:" out of "10.0.0.1:443:" and leave the
// first three numbers of the address in the text.
const std::array<Rule, 8>& Rules() {
  static const std::array<Rule, 8> rules{
      Rule(R"([A-Za-z][A-Za-z0-9+.-]*://\S+)", "<url>"),
      Rule(R"([\w.+-]+@[\w-]+(\.[\w-]+)+)", "<email>"),
      Rule(R"((/home/|/Users/|[A-Za-z]:\\Users\\)[^/\\\s:]+)", R"(\1<user>)"),
      Rule(R"((?i)\b(lookup|dial tcp|dial udp)\s+\[?[^\s\]]+)", R"(\1 <host>)"),
      Rule(R"(\b\d{1,3}(\.\d{1,3}){3}\b)", "<ip>"),
      Rule(R"((?i)\[?\b[0-9a-f]{1,4}(?::[0-9a-f]{0,4}){2,7}(?:%\w+)?\]?|::1\b)", "<ip>"),
      Rule(
          R"((?i)\b(token|secret|password|passwd|cookie|authorization|auth|proxy|dsn|key|email)\b\s*[=:]\s*\S+)",
          R"(\1=<hidden>)"),
      Rule(R"([A-Za-z0-9+_-]{32,})", "<hidden>"),
  };
  return rules;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

Scrubber::Scrubber(const base::Secret& key, std::vector<std::string> hidden) : key_(key.Clone()) {
  for (std::string& name : hidden) {
    if (Cut(name, 1).size() < name.size()) hidden_.push_back(std::move(name));
  }
}

std::string Scrubber::Scrub(std::string_view text) const {
  std::string out(text);
  ReplaceAll(out, key_.View(), "<key>");
  for (const std::string& name : hidden_) out = HideName(out, name, "<name>");
  for (const Rule& rule : Rules()) RE2::GlobalReplace(&out, rule.pattern, rule.rewrite);
  return out;
}

std::string Scrubber::Clip(std::string_view text, std::size_t limit) const {
  return Cut(Scrub(text), limit);
}

std::string Cut(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    at += CharAt(text, at).size();
  }
  return std::string(text.substr(0, at));
}

bool SensitiveKey(std::string_view key) {
  static const RE2 kSensitive(
      "(?i)token|secret|password|passwd|cookie|authorization|auth|proxy|dsn|key|email");
  return RE2::PartialMatch(key, kSensitive);
}

std::string HideName(std::string_view text, std::string_view name, std::string_view placeholder) {
  std::string out;
  std::size_t done = 0;  // text before this offset is in out
  for (std::size_t at = text.find(name); !name.empty() && at != std::string_view::npos;) {
    const std::size_t end = at + name.size();
    const bool alone = (at == 0 || !JoinsName(CharBefore(text, at))) &&
                       (end == text.size() || !JoinsName(CharAt(text, end)));
    if (!alone) {
      at = text.find(name, at + 1);
      continue;
    }
    out.append(text.substr(done, at - done)).append(placeholder);
    done = end;
    at = text.find(name, end);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace velmora::errreport
