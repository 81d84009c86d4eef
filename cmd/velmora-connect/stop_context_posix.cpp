#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <exception>

#include "cmd/velmora-connect/stop_context.h"

namespace velmora::connect {

int runWithStop(std::span<const int> signals, const ContextBody& body) {
  boost::asio::io_context io;
  const base::Context root = base::Context::Background(io.get_executor());
  const base::Context stop = root.WithCancel();
  boost::asio::signal_set caught(io);
  for (const int number : signals) caught.add(number);
  // The handler waits again, so a second signal is taken too instead of ending the process.
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop.Cancel(ErrStopSignal);
        caught.async_wait(on_signal);
      };
  if (!signals.empty()) caught.async_wait(on_signal);

  int code = 1;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, body(stop), [&](std::exception_ptr e, int result) {
    fault = e;
    code = result;
    root.Cancel();
    io.stop();
  });
  io.run();
  caught.clear();
  if (fault) std::rethrow_exception(fault);
  return code;
}

}  // namespace velmora::connect
