// Both listener-table parsers and the Linux layer's text tables on arbitrary bytes. Besides
// sanitizer cleanliness: each parser agrees with a plain reference reading, what it accepts is
// written back to the same listeners, and every text table makes a table that parses whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/screen/proc_tables_posix.h"
#include "internal/screen/screen.h"
#include "internal/screen/tables.h"

using namespace velmora;
using namespace velmora::screen;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The reference: one row at a time while a whole row is left, in 64-bit offsets.
std::optional<std::vector<Listener>> Reference(std::span<const std::uint8_t> t, Family family) {
  if (t.size() < 4) return std::nullopt;
  const std::uint64_t count = std::uint64_t{t[0]} | std::uint64_t{t[1]} << 8 |
                              std::uint64_t{t[2]} << 16 | std::uint64_t{t[3]} << 24;
  const std::uint64_t row = family == Family::V4 ? 24 : 56;
  std::vector<Listener> found;
  std::uint64_t at = 4;
  for (std::uint64_t i = 0; i < count; ++i, at += row) {
    if (at + row > t.size()) return std::nullopt;
    const std::uint64_t state_at = at + (family == Family::V4 ? 0 : 48);
    if (t[state_at] != 2 || t[state_at + 1] != 0 || t[state_at + 2] != 0 || t[state_at + 3] != 0) {
      continue;
    }
    const std::uint64_t port_at = at + (family == Family::V4 ? 8 : 20);
    Listener l;
    l.Port = static_cast<std::uint16_t>(t[port_at] << 8 | t[port_at + 1]);
    if (family == Family::V4) {
      l.Addr = boost::asio::ip::address_v4({t[at + 4], t[at + 5], t[at + 6], t[at + 7]});
    } else {
      boost::asio::ip::address_v6::bytes_type bytes;
      for (std::size_t i6 = 0; i6 < 16; ++i6) bytes[i6] = t[at + i6];
      l.Addr = boost::asio::ip::address_v6(bytes);
    }
    found.push_back(l);
  }
  return found;
}

void CheckParser(std::span<const std::uint8_t> table, Family family) {
  const auto parsed = family == Family::V4 ? ParseTCPTable(table) : ParseTCP6Table(table);
  const auto reference = Reference(table, family);
  if (parsed.has_value() != reference.has_value())
    Fail("parser and reference disagree on accepting");
  if (!parsed) {
    if (!parsed.error().SameAs(ErrTableShort)) Fail("a refusal other than the short table");
    return;
  }
  if (*parsed != *reference) Fail("parser and reference read different listeners");
  const auto written = EncodeTable(family, *parsed);
  const auto again = family == Family::V4 ? ParseTCPTable(written) : ParseTCP6Table(written);
  if (!again || *again != *parsed) Fail("the listeners did not survive their table");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  CheckParser(bytes, Family::V4);
  CheckParser(bytes, Family::V6);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Family family : {Family::V4, Family::V6}) {
    const auto table = TableFromProc(text, family);
    const auto parsed = family == Family::V4 ? ParseTCPTable(table) : ParseTCP6Table(table);
    if (!parsed) Fail("a text table made a table that does not parse");
    if (EncodeTable(family, *parsed) != table) Fail("a text table's rows are not all listeners");
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const auto add_bytes = [&](const std::vector<std::uint8_t>& b) { add(b.data(), b.size()); };
  const auto l = [](const char* a, std::uint16_t p) {
    return Listener{.Addr = boost::asio::ip::make_address(a), .Port = p, .UID = -1};
  };
  add_bytes(EncodeTable(Family::V4, std::vector{l("127.0.0.1", 5900), l("0.0.0.0", 22)}));
  add_bytes(EncodeTable(Family::V6, std::vector{l("::1", 5900), l("::", 5900)}));
  auto short_table = EncodeTable(Family::V4, std::vector{l("127.0.0.1", 5900)});
  short_table[0] = 3;
  add_bytes(short_table);
  for (const std::string_view seed :
       {"  sl  local_address rem_address   st tx_queue\n"
        "   0: 0100007F:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
        "   1: 0100007F:170C 0100007F:D2F0 01 00000000:00000000\n",
        "  sl  local_address                         remote_address   st\n"
        "   0: 00000000000000000000000001000000:170C 00000000000000000000000000000000:0000 "
        "0A\n"}) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
