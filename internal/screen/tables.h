// The listener tables as the system's call gives them, and the shared read around that call.
// Private to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/screen/screen.h"

namespace velmora::screen {

enum class Family { V4, V6 };

// The table layout: a 4-byte row count, then the rows. Numbers are little-endian; addresses and
// the first two bytes of a port field are in network order.
inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kRowSize = 24;   // state, local address, local port, remote, pid
inline constexpr std::size_t kRow6Size = 56;  // local address, scope, port, remote..., state, pid
inline constexpr std::uint32_t kStateListen = 2;

// What one call of the system's table function answered: the table's size, and whether it fit
// in the buffer (it was copied there) or the buffer was too small (nothing was copied).
struct TableAnswer {
  bool fits = false;
  std::size_t size = 0;
};
using TableCall =
    std::function<base::Result<TableAnswer>(Family family, std::span<std::uint8_t> buffer)>;

// The system's own call; tables_posix.cpp on Linux.
TableCall SystemTableCall();

// The table of the family, grown as the call asks: 16384 bytes first, then what it said it needs
// and 4096 more, five calls at most (ErrTableGrowing after that).
base::Result<std::vector<std::uint8_t>> readTCPTable(Family family, const TableCall& call);

// Listeners on the tables that call gives.
base::Result<std::vector<Listener>> Listeners(std::uint16_t port, const TableCall& call);

// The table bytes for these listeners, every row in the listening state; the writer of the
// Linux layer, and the round trip of the parsers.
std::vector<std::uint8_t> EncodeTable(Family family, std::span<const Listener> listeners);

}  // namespace velmora::screen
