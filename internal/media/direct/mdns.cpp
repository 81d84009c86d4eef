#include "internal/media/direct/mdns.h"

#include <algorithm>
#include <optional>
#include <string>

namespace velmora::media::direct {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kCacheFlush = 0x8000;  // in an answer's class
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxName = 255;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

char lowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string canonical(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) out.push_back(lowerAscii(ch));
  return out;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

  std::optional<std::uint16_t> U16() {
    if (message_.size() - pos_ < 2) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(message_[pos_] << 8 | message_[pos_ + 1]);
    pos_ += 2;
    return value;
  }
  bool Skip(std::size_t count) {
    if (message_.size() - pos_ < count) return false;
    pos_ += count;
    return true;
  }
  std::optional<std::span<const std::uint8_t>> Take(std::size_t count) {
    if (message_.size() - pos_ < count) return std::nullopt;
    const std::span<const std::uint8_t> bytes = message_.subspan(pos_, count);
    pos_ += count;
    return bytes;
  }

  // A name, following compression pointers (only backwards, so a loop cannot run forever), in
  // dotted lower-case form.
  std::optional<std::string> Name() {
    std::string name;
    std::size_t at = pos_;
    std::optional<std::size_t> after;  // where reading goes on once the first pointer is taken
    while (true) {
      if (at >= message_.size()) return std::nullopt;
      const std::uint8_t length = message_[at];
      if (length == 0) {
        pos_ = after.value_or(at + 1);
        return name;
      }
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= message_.size()) return std::nullopt;
        const std::size_t target =
            static_cast<std::size_t>((length & 0x3F) << 8 | message_[at + 1]);
        if (target >= at) return std::nullopt;
        if (!after) after = at + 2;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0 || message_.size() - at - 1 < length) return std::nullopt;
      if (!name.empty()) name.push_back('.');
      for (std::size_t i = 0; i < length; ++i) {
        name.push_back(lowerAscii(static_cast<char>(message_[at + 1 + i])));
      }
      if (name.size() > kMaxName) return std::nullopt;
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> message_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<std::vector<std::uint8_t>> EncodeMdnsQuery(std::uint16_t id, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName - 2) {
    return base::Fail("cannot ask for the name {:?}: empty or too long", name);
  }
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0);  // a standard query
  put16(out, 1);  // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  while (!name.empty()) {
    const std::size_t dot = std::min(name.find('.'), name.size());
    if (dot == 0 || dot > 63) return base::Fail("cannot ask for the name {:?}: bad label", name);
    out.push_back(static_cast<std::uint8_t>(dot));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot));
    name.remove_prefix(dot);
    if (!name.empty()) {
      name.remove_prefix(1);
      if (name.empty()) return base::Fail("cannot ask for the name: empty last label");
    }
  }
  out.push_back(0);
  put16(out, kTypeA);
  put16(out, kClassIn);
  return out;
}

std::vector<IPv4> ParseMdnsAnswers(std::span<const std::uint8_t> message, std::string_view name) {
  const std::string wanted = canonical(name);
  std::vector<IPv4> found;
  Reader reader(message);
  reader.Skip(2);
  const auto flags = reader.U16();
  const auto questions = reader.U16();
  const auto answers = reader.U16();
  const auto authorities = reader.U16();
  const auto additionals = reader.U16();
  if (message.size() < kHeaderSize || (*flags & 0x8000) == 0 || (*flags & 0x000F) != 0) {
    return {};
  }
  for (std::uint16_t i = 0; i < *questions; ++i) {
    if (!reader.Name() || !reader.Skip(4)) return {};
  }
  const std::size_t records = std::size_t{*answers} + *authorities + *additionals;
  for (std::size_t i = 0; i < records; ++i) {
    const std::optional<std::string> owner = reader.Name();
    const auto type = reader.U16();
    const auto klass = reader.U16();
    const bool ttl = reader.Skip(4);
    const auto length = reader.U16();
    if (!owner || !type || !klass || !ttl || !length) return {};
    const auto data = reader.Take(*length);
    if (!data) return {};
    if (*type == kTypeA && (*klass & ~kCacheFlush) == kClassIn && data->size() == 4 &&
        *owner == wanted) {
      found.push_back({(*data)[0], (*data)[1], (*data)[2], (*data)[3]});
    }
  }
  return found;
}

}  // namespace velmora::media::direct
