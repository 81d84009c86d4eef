#include "internal/media/direct/carrier.h"

#include <boost/asio/this_coro.hpp>
#include <thread>

#include "internal/media/direct/carrier_rules.h"

namespace velmora::media::direct {

void flush(const Channel& dc, const FlushTimings& timings) {
  const auto until = std::chrono::steady_clock::now() + timings.limit;
  while (dc.BufferedAmount() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(timings.look);
  }
  std::this_thread::sleep_for(timings.grace);
}

carrier::carrier(std::shared_ptr<Channel> dc, Offload offload, FlushTimings timings)
    : dc_(std::move(dc)), offload_(std::move(offload)), timings_(timings) {}

std::shared_ptr<carrier> newCarrier(std::shared_ptr<Channel> dc, Offload offload,
                                    FlushTimings timings) {
  return std::make_shared<carrier>(std::move(dc), std::move(offload), timings);
}

base::Task<base::Result<Frame>> carrier::Recv() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto message = co_await in_.Pop(base::Context::Background(executor));
  if (!message) co_return base::Fail(ErrEndOfInput);
  co_return OneFrame(std::move(*message));
}

base::Task<base::Result<void>> carrier::Send(std::span<const std::uint8_t> frame) {
  if (done_.load()) co_return base::Fail(ErrChannelClosed);
  co_return dc_->Send(frame);
}

bool carrier::Congested() const { return direct::Congested(dc_->BufferedAmount()); }

bool carrier::raise() {
  if (done_.exchange(true)) return false;
  in_.Close();
  return true;
}

base::Result<void> carrier::Close() {
  if (!raise()) return {};
  offload_([dc = dc_, timings = timings_] {
    flush(*dc, timings);
    dc->Close();
  });
  return {};
}

void carrier::Closed() { raise(); }

bool carrier::push(std::vector<std::uint8_t> message) {
  return in_.PushBlocking(std::move(message)).has_value();
}

}  // namespace velmora::media::direct
