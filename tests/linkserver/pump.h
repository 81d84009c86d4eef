// The relay benchmark's traffic: binary messages pushed one way while whatever comes back is
// counted, with a bounded number of bytes in flight. One coroutine pushes and one pulls, both on
// the caller's io thread, from and into buffers made once, so that the driver costs little next to
// what it measures.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace velmora::linkserver {

struct PumpOptions {
  std::size_t bytes = 0;                 // sent, and awaited back
  std::size_t message = 32 * 1024;       // bytes per message sent
  std::size_t window = 4 * 1024 * 1024;  // at most this many bytes sent and not yet back
  std::size_t read_buffer = 64 * 1024;   // the most one read takes in
};

struct PumpResult {
  std::size_t sent = 0;
  std::size_t received = 0;
  std::chrono::steady_clock::duration took{};  // from the first send to the last byte back

  bool Complete(const PumpOptions& options) const {
    return sent == options.bytes && received == options.bytes;
  }
  // Bytes of one way per second, in MB/s.
  double Rate() const {
    const double seconds = std::chrono::duration<double>(took).count();
    return seconds > 0 ? static_cast<double>(received) / 1e6 / seconds : 0;
  }
};

// send(std::string_view) -> Task<bool>: one message, false once the connection failed.
// read(std::span<char>) -> Task<std::optional<std::size_t>>: some bytes, none once it failed.
// Ends when every byte came back or either side failed.
template <typename Send, typename Read>
base::Task<PumpResult> Pump(PumpOptions options, Send send, Read read) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using Timer = asio::steady_timer;
  const auto executor = co_await asio::this_coro::executor;
  const std::string out(options.message, 'b');
  std::vector<char> in(options.read_buffer);
  PumpResult result;
  bool failed = false;
  bool waiting = false;
  Timer room(executor, Timer::time_point::max());  // wakes the pusher when bytes came back

  const auto push = [&]() -> base::Task<void> {
    while (result.sent < options.bytes && !failed) {
      if (result.sent - result.received >= options.window) {
        waiting = true;
        room.expires_at(Timer::time_point::max());
        (void)co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting = false;
        continue;
      }
      const std::size_t n = std::min(options.message, options.bytes - result.sent);
      const bool sent = co_await send(std::string_view(out.data(), n));
      if (!sent) {
        failed = true;
        break;
      }
      result.sent += n;
    }
  };
  const auto pull = [&]() -> base::Task<void> {
    while (result.received < options.bytes) {
      const std::optional<std::size_t> n = co_await read(std::span<char>(in));
      if (n) result.received += *n;
      if (!n) failed = true;
      if (waiting) room.cancel();
      if (failed) break;
    }
  };
  const auto begin = std::chrono::steady_clock::now();
  co_await (push() && pull());
  result.took = std::chrono::steady_clock::now() - begin;
  co_return result;
}

}  // namespace velmora::linkserver
