#include <algorithm>
#include <iterator>

#include "internal/screen/screen.h"
#include "internal/screen/tables.h"

namespace velmora::screen {
namespace {

namespace ip = boost::asio::ip;

std::uint32_t Little32(std::span<const std::uint8_t> at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void PutLittle32(std::span<std::uint8_t> at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The port is the first two bytes of its 4-byte field, in network order.
std::uint16_t PortAt(std::span<const std::uint8_t> at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void PutPort(std::span<std::uint8_t> at, std::uint16_t port) {
  at[0] = static_cast<std::uint8_t>(port >> 8);
  at[1] = static_cast<std::uint8_t>(port);
}

struct RowLayout {
  std::size_t size;
  std::size_t state;
  std::size_t addr;
  std::size_t port;
};
constexpr RowLayout kLayout4{kRowSize, 0, 4, 8};
constexpr RowLayout kLayout6{kRow6Size, 48, 0, 20};

template <typename MakeAddr>
base::Result<std::vector<Listener>> ParseRows(std::span<const std::uint8_t> table,
                                              const RowLayout& layout, MakeAddr make_addr) {
  if (table.size() < kCountSize) return base::Fail(ErrTableShort);
  const std::uint32_t count = Little32(table);
  const std::span<const std::uint8_t> rows = table.subspan(kCountSize);
  // A division, never count times the row size: no count can overflow the product, nor reach
  // past the table.
  if (count > rows.size() / layout.size) return base::Fail(ErrTableShort);
  std::vector<Listener> found;
  for (std::size_t i = 0; i < count; ++i) {
    const auto row = rows.subspan(i * layout.size, layout.size);
    if (Little32(row.subspan(layout.state)) != kStateListen) continue;
    found.push_back({.Addr = make_addr(row.subspan(layout.addr)),
                     .Port = PortAt(row.subspan(layout.port)),
                     .UID = -1});
  }
  return found;
}

}  // namespace

bool Loopback(const Listener& listener) {
  const ip::address& addr = listener.Addr;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

std::string String(const Listener& listener) {
  const std::string host = listener.Addr.to_string();
  return (listener.Addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(listener.Port);
}

std::vector<Listener> Exposed(const std::vector<Listener>& listeners) {
  std::vector<Listener> exposed;
  std::ranges::copy_if(listeners, std::back_inserter(exposed),
                       [](const Listener& l) { return !Loopback(l); });
  return exposed;
}

base::Result<std::vector<Listener>> ParseTCPTable(std::span<const std::uint8_t> table) {
  return ParseRows(table, kLayout4, [](std::span<const std::uint8_t> at) {
    ip::address_v4::bytes_type bytes;
    std::copy_n(at.begin(), bytes.size(), bytes.begin());
    return ip::address(ip::address_v4(bytes));
  });
}

base::Result<std::vector<Listener>> ParseTCP6Table(std::span<const std::uint8_t> table) {
  return ParseRows(table, kLayout6, [](std::span<const std::uint8_t> at) {
    ip::address_v6::bytes_type bytes;
    std::copy_n(at.begin(), bytes.size(), bytes.begin());
    return ip::address(ip::address_v6(bytes));
  });
}

std::vector<std::uint8_t> EncodeTable(Family family, std::span<const Listener> listeners) {
  const RowLayout& layout = family == Family::V4 ? kLayout4 : kLayout6;
  std::vector<std::uint8_t> table(kCountSize + listeners.size() * layout.size);
  PutLittle32(table, static_cast<std::uint32_t>(listeners.size()));
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto row = std::span(table).subspan(kCountSize + i * layout.size, layout.size);
    PutLittle32(row.subspan(layout.state), kStateListen);
    const ip::address& addr = listeners[i].Addr;
    if (family == Family::V4) {
      const auto bytes = addr.to_v4().to_bytes();
      std::ranges::copy(bytes, row.begin() + static_cast<std::ptrdiff_t>(layout.addr));
    } else {
      const auto bytes = addr.to_v6().to_bytes();
      std::ranges::copy(bytes, row.begin() + static_cast<std::ptrdiff_t>(layout.addr));
    }
    PutPort(row.subspan(layout.port), listeners[i].Port);
  }
  return table;
}

base::Result<std::vector<std::uint8_t>> readTCPTable(Family family, const TableCall& call) {
  std::size_t size = 16384;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::uint8_t> buffer(size);
    const auto answer = call(family, buffer);
    if (!answer) return base::Fail(answer.error());
    if (answer->fits) {
      buffer.resize(std::min(answer->size, buffer.size()));
      return buffer;
    }
    size = answer->size + 4096;
  }
  return base::Fail(ErrTableGrowing);
}

base::Result<std::vector<Listener>> Listeners(std::uint16_t port, const TableCall& call) {
  std::vector<Listener> found;
  bool any_read = false;
  for (const Family family : {Family::V4, Family::V6}) {
    const auto table = readTCPTable(family, call);
    if (!table) continue;
    any_read = true;
    auto parsed = family == Family::V4 ? ParseTCPTable(*table) : ParseTCP6Table(*table);
    if (!parsed) return base::Fail(parsed.error());
    std::ranges::copy_if(*parsed, std::back_inserter(found),
                         [&](const Listener& l) { return l.Port == port; });
  }
  if (!any_read) return base::Fail(ErrNoTable);
  return found;
}

base::Result<std::vector<Listener>> Listeners(std::uint16_t port) {
  return Listeners(port, SystemTableCall());
}

}  // namespace velmora::screen
