#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/screen/proc_tables_posix.h"
#include "internal/screen/screen.h"
#include "internal/screen/tables.h"
#include "tests/testkit/netns.h"

namespace velmora::screen {
namespace {

namespace ip = boost::asio::ip;

Listener L(std::string_view addr, std::uint16_t port) {
  return {.Addr = ip::make_address(std::string(addr)), .Port = port, .UID = -1};
}

// A table as the system's call writes it, rows given as (state, address bytes, port).
struct Row {
  std::uint32_t state;
  std::vector<std::uint8_t> addr;
  std::uint16_t port;
};
std::vector<std::uint8_t> Table(Family family, std::uint32_t count, const std::vector<Row>& rows) {
  const std::size_t size = family == Family::V4 ? kRowSize : kRow6Size;
  const std::size_t state_at = family == Family::V4 ? 0 : 48;
  const std::size_t addr_at = family == Family::V4 ? 4 : 0;
  const std::size_t port_at = family == Family::V4 ? 8 : 20;
  std::vector<std::uint8_t> table(4 + rows.size() * size, 0xEE);
  for (std::size_t i = 0; i < 4; ++i) table[i] = static_cast<std::uint8_t>(count >> (8 * i));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::uint8_t* row = table.data() + 4 + r * size;
    for (std::size_t i = 0; i < 4; ++i)
      row[state_at + i] = static_cast<std::uint8_t>(rows[r].state >> (8 * i));
    std::ranges::copy(rows[r].addr, row + addr_at);
    row[port_at] = static_cast<std::uint8_t>(rows[r].port >> 8);
    row[port_at + 1] = static_cast<std::uint8_t>(rows[r].port);
  }
  return table;
}

const std::vector<std::uint8_t> kLoop4 = {127, 0, 0, 1};
const std::vector<std::uint8_t> kAny4 = {0, 0, 0, 0};
const std::vector<std::uint8_t> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(TableParsers, ListeningRowsInOrderAndShortTablesRefused) {
  // Rows in another state are left out; bytes past the counted rows are ignored.
  auto v4 = Table(Family::V4, 3, {{2, kLoop4, 5900}, {5, kAny4, 5900}, {2, kAny4, 22}});
  v4.push_back(0xFF);
  EXPECT_EQ(ParseTCPTable(v4).value(), (std::vector{L("127.0.0.1", 5900), L("0.0.0.0", 22)}));
  const auto v6 = Table(Family::V6, 1, {{2, kLoop6, 5900}});
  EXPECT_EQ(ParseTCP6Table(v6).value(), std::vector{L("::1", 5900)});
  EXPECT_EQ(ParseTCPTable(Table(Family::V4, 0, {})).value(), std::vector<Listener>{});

  const struct {
    const char* name;
    Family family;
    std::vector<std::uint8_t> table;
  } shorts[] = {
      {"no count", Family::V4, {1, 0, 0}},
      {"count 3, two rows", Family::V4, Table(Family::V4, 3, {{2, kLoop4, 1}, {2, kLoop4, 2}})},
      {"a row cut short", Family::V6,
       [] {
         auto t = Table(Family::V6, 1, {{2, kLoop6, 1}});
         t.pop_back();
         return t;
       }()},
      // Counts whose product with the row size wraps a 32-bit or 64-bit size.
      {"count 0xFFFFFFFF", Family::V4, Table(Family::V4, 0xFFFFFFFF, {{2, kLoop4, 1}})},
      {"count 0x4924925 (56 times wraps 32 bits)", Family::V6,
       Table(Family::V6, 0x04924925, {{2, kLoop6, 1}})},
      {"count 0xAAAAAAAB (24 times wraps 32 bits)", Family::V4,
       Table(Family::V4, 0xAAAAAAAB, {{2, kLoop4, 1}})},
  };
  for (const auto& c : shorts) {
    SCOPED_TRACE(c.name);
    const auto parsed = c.family == Family::V4 ? ParseTCPTable(c.table) : ParseTCP6Table(c.table);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().SameAs(ErrTableShort));
    EXPECT_EQ(parsed.error().Message(), "the socket table is shorter than it says");
  }
}

TEST(TableParsers, ReadTheKernelsTextTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 8210 1 0000000034a67b98 100 0 0 10 0\n"
      "   1: 0100007F:170C 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   3: 0100007G:0016 00000000:0000 0A\n"
      "   4: garbage\n";
  EXPECT_EQ(ParseTCPTable(TableFromProc(tcp, Family::V4)).value(),
            (std::vector{L("127.0.0.1", 5900), L("0.0.0.0", 22)}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:170C 00000000000000000000000000000000:0000 0A\n"
      "   1: 0000000000000000FFFF00000100007F:170C 00000000000000000000000000000000:0000 0A\n"
      "   2: 00000000000000000000000000000000:170C 00000000000000000000000000000000:0000 0A";
  EXPECT_EQ(ParseTCP6Table(TableFromProc(tcp6, Family::V6)).value(),
            (std::vector{L("::1", 5900), L("::ffff:127.0.0.1", 5900), L("::", 5900)}));
}

TEST(ReadTCPTable, GrowsTheBufferAsAskedFiveTimesAtMost) {
  const std::vector<std::uint8_t> table = EncodeTable(Family::V4, std::vector{L("127.0.0.1", 1)});
  std::vector<std::size_t> offered;
  // The table needs 20000 bytes on the first call and 30000 on the second, then fits.
  std::size_t needs[] = {20000, 30000};
  const TableCall growing = [&](Family,
                                std::span<std::uint8_t> buffer) -> base::Result<TableAnswer> {
    offered.push_back(buffer.size());
    if (offered.size() <= 2) return TableAnswer{.fits = false, .size = needs[offered.size() - 1]};
    std::ranges::copy(table, buffer.begin());
    return TableAnswer{.fits = true, .size = table.size()};
  };
  EXPECT_EQ(readTCPTable(Family::V4, growing).value(), table);
  EXPECT_EQ(offered, (std::vector<std::size_t>{16384, 24096, 34096}));

  int calls = 0;
  const TableCall never = [&](Family, std::span<std::uint8_t> buffer) -> base::Result<TableAnswer> {
    ++calls;
    return TableAnswer{.fits = false, .size = buffer.size() + 1};
  };
  const auto grown = readTCPTable(Family::V6, never);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().Message(), "the socket table keeps growing");
  EXPECT_EQ(calls, 5);
}

TEST(ListenersOn, TheTablesFoundAndTheirFailures) {
  const auto v4 = EncodeTable(Family::V4, std::vector{L("0.0.0.0", 5900), L("127.0.0.1", 22)});
  const auto v6 = EncodeTable(Family::V6, std::vector{L("::1", 5900)});
  const auto short4 = Table(Family::V4, 3, {{2, kLoop4, 5900}, {2, kAny4, 5900}});
  const auto call = [](std::optional<std::vector<std::uint8_t>> t4,
                       std::optional<std::vector<std::uint8_t>> t6) -> TableCall {
    return [=](Family family, std::span<std::uint8_t> buffer) -> base::Result<TableAnswer> {
      const auto& t = family == Family::V4 ? t4 : t6;
      if (!t) return base::Fail("no such table");
      std::ranges::copy(*t, buffer.begin());
      return TableAnswer{.fits = true, .size = t->size()};
    };
  };
  EXPECT_EQ(Listeners(5900, call(v4, v6)).value(),
            (std::vector{L("0.0.0.0", 5900), L("::1", 5900)}));
  EXPECT_EQ(Listeners(5900, call(std::nullopt, v6)).value(), std::vector{L("::1", 5900)});
  EXPECT_EQ(Listeners(5901, call(v4, v6)).value(), std::vector<Listener>{});
  // A table that cannot be parsed fails the call even when the other is fine.
  EXPECT_TRUE(Listeners(5900, call(short4, v6)).error().SameAs(ErrTableShort));
  const auto none = Listeners(5900, call(std::nullopt, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the socket table could not be read");
}

TEST(Loopback, AddressesAndTheirWrittenForm) {
  const struct {
    std::string_view addr;
    bool loopback;
    std::string_view written;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:5900"}, {"127.200.1.9", true, "127.200.1.9:5900"},
      {"::1", true, "[::1]:5900"},           {"::ffff:127.0.0.1", true, "[::ffff:127.0.0.1]:5900"},
      {"0.0.0.0", false, "0.0.0.0:5900"},    {"::", false, "[::]:5900"},
      {"10.1.2.3", false, "10.1.2.3:5900"},  {"::ffff:10.1.2.3", false, "[::ffff:10.1.2.3]:5900"},
      {"fe80::1", false, "[fe80::1]:5900"},
  };
  std::vector<Listener> all;
  std::vector<Listener> exposed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Listener l = L(c.addr, 5900);
    EXPECT_EQ(Loopback(l), c.loopback);
    EXPECT_EQ(String(l), c.written);
    all.push_back(l);
    if (!c.loopback) exposed.push_back(l);
  }
  EXPECT_EQ(Exposed(all), exposed);
}

// Listening sockets on one port: IPv4 ones on any and loopback, IPv6 ones on :: and ::1.
TEST(ListenersOn, RealSocketsOnEveryAndOnTheLoopbackAddress) {
  const std::string name = "vscreen-l-" + std::to_string(::getpid());
  auto netns = testkit::Netns::Make(name);
  if (!netns) GTEST_SKIP() << "no network namespace for the listeners: " << netns.error().Message();
  std::optional<base::Result<std::vector<Listener>>> found;
  std::uint16_t port = 0;
  const auto ran = (*netns)->Run([&] {
    std::vector<base::Fd> sockets;
    const auto listen_on = [&](int family, std::string_view addr) {
      base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(fd.Get(), 0);
      const int on = 1;
      ASSERT_EQ(::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
      sockaddr_storage storage{};
      socklen_t size = 0;
      if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        ASSERT_EQ(::inet_pton(AF_INET, std::string(addr).c_str(), &sin->sin_addr), 1);
        size = sizeof *sin;
      } else {
        ASSERT_EQ(::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        ASSERT_EQ(::inet_pton(AF_INET6, std::string(addr).c_str(), &sin6->sin6_addr), 1);
        size = sizeof *sin6;
      }
      ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&storage), size), 0) << addr;
      ASSERT_EQ(::listen(fd.Get(), 4), 0);
      if (port == 0) {
        ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&storage), &size), 0);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
      }
      sockets.push_back(std::move(fd));
    };
    listen_on(AF_INET, "127.0.0.1");
    listen_on(AF_INET, "0.0.0.0");
    listen_on(AF_INET6, "::1");
    listen_on(AF_INET6, "::");
    found = Listeners(port);
  });
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_TRUE(found && *found) << (found ? found->error().Message() : "not run");
  const std::vector<Listener>& listeners = **found;
  ASSERT_EQ(listeners.size(), 4u);
  // IPv4 first; within a table, the kernel's order.
  EXPECT_TRUE(listeners[0].Addr.is_v4() && listeners[1].Addr.is_v4());
  const auto has = [&](std::string_view addr) {
    return std::ranges::find(listeners, L(addr, port)) != listeners.end();
  };
  for (const auto addr : {"127.0.0.1", "0.0.0.0", "::1", "::"}) EXPECT_TRUE(has(addr)) << addr;
  std::vector<std::string> exposed;
  for (const Listener& l : Exposed(listeners)) exposed.push_back(String(l));
  std::ranges::sort(exposed);
  const std::string p = std::to_string(port);
  EXPECT_EQ(exposed, (std::vector<std::string>{"0.0.0.0:" + p, "[::]:" + p}));
}

}  // namespace
}  // namespace velmora::screen
