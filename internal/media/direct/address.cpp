#include "internal/media/direct/address.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace velmora::media::direct {

namespace {

bool privateOctets(const std::uint8_t* octet) {
  return octet[0] == 10 || (octet[0] == 172 && (octet[1] & 0xF0) == 16) ||
         (octet[0] == 192 && octet[1] == 168) || (octet[0] == 169 && octet[1] == 254);
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Fields between single blanks, as the stack's candidate reader cuts them; an empty field (two
// blanks, or one at either end) is no candidate of ours.
std::optional<std::vector<std::string_view>> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t end = std::min(text.find(' '), text.size());
    if (end == 0) return std::nullopt;
    fields.push_back(text.substr(0, end));
    if (end == text.size()) return fields;
    text.remove_prefix(end + 1);
  }
}

bool blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  });
  return out;
}

}  // namespace

bool privateIPv4(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return privateOctets(address.data());
  if (address.size() != 16) return false;
  const bool mapped = std::all_of(address.begin(), address.begin() + 10,
                                  [](std::uint8_t byte) { return byte == 0; }) &&
                      address[10] == 0xFF && address[11] == 0xFF;
  return mapped && privateOctets(address.data() + 12);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t dot = i + 1 < out.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view field = text.substr(0, dot);
    if (field.size() > 1 && field.front() == '0') return std::nullopt;
    const auto value = parseNumber<unsigned>(field);
    if (!value || *value > 255 || field.size() > 3) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return out;
}

std::string FormatIPv4(const IPv4& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

std::string Candidate::Text() const {
  std::string text = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component,
                                 transport, priority, address, port, type);
  if (!rest.empty()) text += " " + rest;
  return text;
}

base::Result<Candidate> ParseCandidate(std::string_view line) {
  // Trailing blanks and the line's end, in this one place.
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.starts_with("a=")) line.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (!line.starts_with(kPrefix)) return base::Fail("not a candidate line: {:?}", line);
  line.remove_prefix(kPrefix.size());
  const auto split = splitFields(line);
  if (!split || split->size() < 8 || (*split)[6] != "typ") {
    return base::Fail("malformed candidate line: {:?}", line);
  }
  const std::vector<std::string_view>& fields = *split;
  Candidate candidate;
  candidate.foundation = std::string(fields[0]);
  const auto component = parseNumber<std::uint32_t>(fields[1]);
  const auto priority = parseNumber<std::uint32_t>(fields[3]);
  const auto port = parseNumber<std::uint16_t>(fields[5]);
  if (!component || !priority || !port) return base::Fail("malformed candidate line: {:?}", line);
  candidate.component = *component;
  candidate.transport = lower(fields[2]);
  candidate.priority = *priority;
  candidate.address = std::string(fields[4]);
  candidate.port = *port;
  candidate.type = std::string(fields[7]);
  if (fields.size() > 8) {
    const std::size_t start = static_cast<std::size_t>(fields[8].data() - line.data());
    candidate.rest = std::string(line.substr(start));
  }
  return candidate;
}

bool IsLocalName(std::string_view name) {
  constexpr std::string_view kSuffix = ".local";
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Host-name characters only: nothing else is asked for on the network.
  const bool plain = std::ranges::all_of(name, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '.';
  });
  return plain && name.size() > kSuffix.size() &&
         lower(name.substr(name.size() - kSuffix.size())) == kSuffix;
}

base::Error Refusal(const Candidate& candidate) {
  return base::Errorf("refused the {} candidate for {}: only UDP over private IPv4 takes part",
                      candidate.transport, candidate.address);
}

Admission Admit(const Candidate& candidate) {
  if (candidate.transport != "udp") return Admission::refused;
  if (const auto address = ParseIPv4(candidate.address)) {
    return privateIPv4(*address) ? Admission::usable : Admission::refused;
  }
  return IsLocalName(candidate.address) ? Admission::resolve : Admission::refused;
}

}  // namespace velmora::media::direct
