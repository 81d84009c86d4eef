#include "internal/base/async_timer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

namespace velmora::base::detail {

namespace asio = boost::asio;

std::weak_ptr<OneShotTimer> StartOneShot(const Executor& executor,
                                         std::chrono::steady_clock::time_point when,
                                         std::function<void()> fn) {
  // Every touch of the timer goes through its strand: a timer is not safe for concurrent use.
  auto timer = std::make_shared<OneShotTimer>(asio::make_strand(executor), when);
  std::weak_ptr<OneShotTimer> weak = timer;
  asio::dispatch(timer->get_executor(), [timer, fn = std::move(fn)]() mutable {
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  });
  return weak;
}

void StopOneShot(const std::weak_ptr<OneShotTimer>& timer) {
  const auto armed = timer.lock();
  if (!armed) return;
  asio::post(armed->get_executor(), [timer] {
    if (const auto t = timer.lock()) t->cancel();
  });
}

}  // namespace velmora::base::detail
