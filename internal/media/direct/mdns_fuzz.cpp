// The multicast DNS answer reader on any datagram. Besides sanitizer cleanliness: it gives what a
// plain reference reader gives, written the simple way (a name read by recursion over its
// labels, every record read in full before any address is taken).
//
// Input: byte 0 picks the name asked for, the rest is the datagram.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/media/direct/mdns.h"

namespace {

using namespace velmora::media::direct;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kNames[] = {"v.local", "Viewer-1.local.", "y.local", "x.local"};

std::string Lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

struct Ref {
  const std::uint8_t* data;
  std::size_t size;

  // The dotted name at offset (lower case) and where the record goes on, or none; sofar is the
  // length of the name read before it. A pointer must point before itself; labels of 64 and
  // more, and names over 255 characters, are malformed.
  std::optional<std::pair<std::string, std::size_t>> Name(std::size_t at,
                                                          std::size_t sofar = 0) const {
    std::optional<std::size_t> resume;
    while (at < size && data[at] >= 0xC0) {
      if (at + 1 >= size) return std::nullopt;
      const std::size_t target = (std::size_t{data[at]} & 0x3F) << 8 | data[at + 1];
      if (target >= at) return std::nullopt;
      if (!resume) resume = at + 2;
      at = target;
    }
    if (at >= size) return std::nullopt;
    const std::uint8_t length = data[at];
    if (length == 0) return std::pair{std::string(), resume.value_or(at + 1)};
    if (length >= 0x40 || at + 1 + length > size) return std::nullopt;
    const std::size_t total = sofar + (sofar > 0 ? 1 : 0) + length;
    if (total > 255) return std::nullopt;
    const std::string label =
        Lower(std::string(reinterpret_cast<const char*>(data + at + 1), length));
    auto rest = Name(at + 1 + length, total);
    if (!rest) return std::nullopt;
    return std::pair{rest->first.empty() ? label : label + "." + rest->first,
                     resume.value_or(rest->second)};
  }
  std::optional<unsigned> U16(std::size_t at) const {
    if (at + 2 > size) return std::nullopt;
    return unsigned{data[at]} << 8 | data[at + 1];
  }
};

std::vector<IPv4> Reference(const Bytes& message, std::string wanted) {
  if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
  wanted = Lower(wanted);
  const Ref ref{message.data(), message.size()};
  if (message.size() < 12) return {};
  const unsigned flags = *ref.U16(2);
  if ((flags & 0x8000) == 0 || (flags & 0x000F) != 0) return {};
  std::size_t at = 12;
  for (unsigned q = 0; q < *ref.U16(4); ++q) {
    const auto name = ref.Name(at);
    if (!name || name->second + 4 > message.size()) return {};
    at = name->second + 4;
  }
  const unsigned records = *ref.U16(6) + *ref.U16(8) + *ref.U16(10);
  std::vector<IPv4> found;
  for (unsigned r = 0; r < records; ++r) {
    const auto owner = ref.Name(at);
    if (!owner) return {};
    at = owner->second;
    const auto type = ref.U16(at);
    const auto klass = ref.U16(at + 2);
    const auto length = ref.U16(at + 8);
    if (!type || !klass || !length || at + 10 + *length > message.size()) return {};
    const std::uint8_t* rdata = message.data() + at + 10;
    if (*type == 1 && (*klass & 0x7FFF) == 1 && *length == 4 && owner->first == wanted) {
      found.push_back({rdata[0], rdata[1], rdata[2], rdata[3]});
    }
    at += 10 + *length;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const char* name = kNames[data[0] % std::size(kNames)];
  const Bytes message(data + 1, data + size);
  const std::vector<IPv4> ours = ParseMdnsAnswers(message, name);
  if (ours != Reference(message, name)) {
    std::fprintf(stderr, "the answer reader and the reference disagree (%zu and %zu addresses)\n",
                 ours.size(), Reference(message, name).size());
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const auto put16 = [](Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  };
  const auto putName = [](Bytes& out, std::string_view text) {
    while (!text.empty()) {
      const std::size_t dot = std::min(text.find('.'), text.size());
      out.push_back(static_cast<std::uint8_t>(dot));
      out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dot));
      text.remove_prefix(std::min(dot + 1, text.size()));
    }
    out.push_back(0);
  };
  const auto record = [&](Bytes& out, const Bytes& owner, unsigned type, unsigned klass,
                          const Bytes& rdata) {
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, type);
    put16(out, klass);
    out.insert(out.end(), {0, 0, 0, 120});
    put16(out, static_cast<unsigned>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
  };
  const auto header = [&](unsigned questions, unsigned answers, unsigned additionals) {
    Bytes out = {0, 0};
    put16(out, 0x8400);
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, additionals);
    return out;
  };
  Bytes owner;
  putName(owner, "Viewer-1.LOCAL");
  Bytes answers = {1};  // asks for "Viewer-1.local."
  const Bytes head = header(0, 3, 1);
  answers.insert(answers.end(), head.begin(), head.end());
  record(answers, owner, 1, 0x8001, {10, 77, 0, 2});
  record(answers, owner, 28, 0x8001, Bytes(16, 1));
  record(answers, owner, 1, 3, {10, 77, 0, 4});
  record(answers, {0xC0, 12}, 1, 1, {192, 168, 1, 20});
  add(answers.data(), answers.size());

  Bytes compressed = {2};  // "y.local"
  const Bytes one = header(1, 1, 0);
  compressed.insert(compressed.end(), one.begin(), one.end());
  putName(compressed, "x.local");
  put16(compressed, 1);
  put16(compressed, 1);
  record(compressed, {1, 'y', 0xC0, 14}, 1, 1, {169, 254, 3, 4});
  add(compressed.data(), compressed.size());

  Bytes loop = {0};
  const Bytes single = header(0, 1, 0);
  loop.insert(loop.end(), single.begin(), single.end());
  record(loop, {0xC0, 12}, 1, 1, {10, 0, 0, 1});
  add(loop.data(), loop.size());
}
