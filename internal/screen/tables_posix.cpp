#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "internal/screen/proc_tables_posix.h"

namespace velmora::screen {
namespace {

// The calling thread's own network namespace: /proc/net follows the process's first thread.
constexpr const char* kTcpPath = "/proc/thread-self/net/tcp";
constexpr const char* kTcp6Path = "/proc/thread-self/net/tcp6";
// The kernel's state number of a listening socket.
constexpr std::string_view kProcListen = "0A";

std::optional<std::uint32_t> Hex(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// The kernel prints an address as 32-bit words in the machine's own byte order.
bool PutWords(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  for (std::size_t word = 0; word < out.size() / 4; ++word) {
    const auto value = Hex(hex.substr(word * 8, 8));
    if (!value) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t shift = std::endian::native == std::endian::little ? 8 * i : 24 - 8 * i;
      out[word * 4 + i] = static_cast<std::uint8_t>(*value >> shift);
    }
  }
  return true;
}

// "sl local_address rem_address st ...": the listener of one line, if it is one.
std::optional<Listener> ProcLine(std::string_view line, Family family) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; fields.size() < 4;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 4 || fields[3] != kProcListen) return std::nullopt;
  const std::string_view local = fields[1];
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos || local.size() - colon - 1 != 4) return std::nullopt;
  const auto port = Hex(local.substr(colon + 1));
  if (!port) return std::nullopt;
  Listener listener;
  listener.Port = static_cast<std::uint16_t>(*port);
  if (family == Family::V4) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    if (!PutWords(local.substr(0, colon), bytes)) return std::nullopt;
    listener.Addr = boost::asio::ip::address_v4(bytes);
  } else {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (!PutWords(local.substr(0, colon), bytes)) return std::nullopt;
    listener.Addr = boost::asio::ip::address_v6(bytes);
  }
  return listener;
}

}  // namespace

std::vector<std::uint8_t> TableFromProc(std::string_view text, Family family) {
  std::vector<Listener> listeners;
  // The first line names the columns.
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos && at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at + 1), text.size());
    if (auto listener = ProcLine(text.substr(at + 1, end - at - 1), family)) {
      listeners.push_back(*listener);
    }
    at = end;
  }
  return EncodeTable(family, listeners);
}

TableCall SystemTableCall() {
  return [](Family family, std::span<std::uint8_t> buffer) -> base::Result<TableAnswer> {
    const char* path = family == Family::V4 ? kTcpPath : kTcp6Path;
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail("read {}: {}", path, std::strerror(errno));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return base::Fail("read {}: {}", path, std::strerror(errno));
    const std::vector<std::uint8_t> table = TableFromProc(text, family);
    if (table.size() > buffer.size()) return TableAnswer{.fits = false, .size = table.size()};
    std::ranges::copy(table, buffer.begin());
    return TableAnswer{.fits = true, .size = table.size()};
  };
}

}  // namespace velmora::screen
