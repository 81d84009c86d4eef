// Values, names, and the value file's form.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/winreg/registry.h"

namespace velmora::winreg {
namespace {

std::vector<std::uint8_t> LittleEndian(std::uint64_t number, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(number >> (8 * i));
  return out;
}

std::uint64_t FromLittleEndian(const std::vector<std::uint8_t>& data) {
  std::uint64_t number = 0;
  for (std::size_t i = data.size(); i > 0; --i) number = (number << 8) | data[i - 1];
  return number;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<Type> TypeOf(std::string_view word) {
  for (const Type t :
       {Type::kString, Type::kExpandString, Type::kBinary, Type::kDWord, Type::kQWord}) {
    if (word == std::to_string(static_cast<std::uint32_t>(t))) return t;
  }
  return std::nullopt;
}

}  // namespace

Value Value::DWord(std::string name, std::uint32_t number) {
  return {std::move(name), Type::kDWord, LittleEndian(number, 4)};
}

Value Value::QWord(std::string name, std::uint64_t number) {
  return {std::move(name), Type::kQWord, LittleEndian(number, 8)};
}

Value Value::String(std::string name, std::string_view text, bool expand) {
  return {std::move(name), expand ? Type::kExpandString : Type::kString,
          std::vector<std::uint8_t>(text.begin(), text.end())};
}

Value Value::Binary(std::string name, std::span<const std::uint8_t> bytes) {
  return {std::move(name), Type::kBinary, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::optional<std::uint32_t> Value::AsDWord() const {
  if (type != Type::kDWord || data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(FromLittleEndian(data));
}

std::optional<std::uint64_t> Value::AsQWord() const {
  if (type != Type::kQWord || data.size() != 8) return std::nullopt;
  return FromLittleEndian(data);
}

std::optional<std::string> Value::AsString() const {
  if (type != Type::kString && type != Type::kExpandString) return std::nullopt;
  return std::string(data.begin(), data.end());
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

namespace detail {

std::string EncodeValues(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    const auto name =
        std::span(reinterpret_cast<const std::uint8_t*>(v.name.data()), v.name.size());
    out += fmt::format("{} {} {}\n", static_cast<std::uint32_t>(v.type), Hex(name), Hex(v.data));
  }
  return out;
}

base::Result<std::vector<Value>> DecodeValues(std::string_view text) {
  std::vector<Value> values;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return base::Fail("line {} has no end", line_number);
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
      return base::Fail("line {} does not hold three fields", line_number);
    }
    const auto type = TypeOf(line.substr(0, first));
    const auto name = Unhex(line.substr(first + 1, second - first - 1));
    auto data = Unhex(line.substr(second + 1));
    if (!type) return base::Fail("line {} has an unknown type", line_number);
    if (!name || !data) return base::Fail("line {} is not hexadecimal", line_number);
    if ((*type == Type::kDWord && data->size() != 4) ||
        (*type == Type::kQWord && data->size() != 8)) {
      return base::Fail("line {} has a number of the wrong size", line_number);
    }
    Value v{std::string(name->begin(), name->end()), *type, std::move(*data)};
    if (std::ranges::any_of(values, [&](const Value& o) { return SameName(o.name, v.name); })) {
      return base::Fail("line {} repeats a name", line_number);
    }
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace detail
}  // namespace velmora::winreg
