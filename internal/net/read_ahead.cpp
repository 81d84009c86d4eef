#include "internal/net/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora::net::detail {

ReadAhead::ReadAhead(AnyStream next, std::size_t size) : next_(std::move(next)), size_(size) {}

std::size_t ReadAhead::Serve(const MutableBuffers& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) {
    const std::size_t take = std::min(b.size(), end_ - at_);
    if (take == 0) break;
    std::memcpy(b.data(), spill_.get() + at_, take);
    at_ += take;
    n += take;
  }
  if (at_ == end_) at_ = end_ = 0;
  return n;
}

void ReadAhead::ReadSome(const MutableBuffers& buffers, IoHandler handler) {
  if (end_ > at_) {
    const std::size_t n = Serve(buffers);
    asio::post(Executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  if (held_error_) {
    asio::post(Executor(),
               asio::append(std::move(handler), std::exchange(held_error_, {}), std::size_t{0}));
    return;
  }
  std::size_t wanted = 0;
  for (const auto& b : buffers) wanted += b.size();
  if (wanted >= size_ || wanted == 0) {
    next_.Impl()->ReadSome(buffers, std::move(handler));
    return;
  }
  if (!spill_) spill_ = std::make_unique_for_overwrite<char[]>(size_);
  MutableBuffers into{};
  into[0] = asio::buffer(spill_.get(), size_);
  // The handler runs from the fill's completion, never inside this call.
  next_.Impl()->ReadSome(
      into, IoHandler([this, self = shared_from_this(), buffers, handler = std::move(handler)](
                          error_code ec, std::size_t n) mutable {
        end_ = n;
        at_ = 0;
        if (n == 0) {
          std::move(handler)(ec, std::size_t{0});
          return;
        }
        held_error_ = ec;
        const std::size_t served = Serve(buffers);
        std::move(handler)(error_code{}, served);
      }));
}

void ReadAhead::WriteSome(const ConstBuffers& buffers, IoHandler handler) {
  next_.Impl()->WriteSome(buffers, std::move(handler));
}

}  // namespace velmora::net::detail
