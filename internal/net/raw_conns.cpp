#include "internal/net/raw_conns.h"

#include <utility>

namespace velmora::net {

void RawConns::Add(Closer close) {
  {
    const std::lock_guard lock(mu_);
    if (!closed_) {
      closers_.push_back(std::move(close));
      return;
    }
  }
  close();
}

void RawConns::Close() {
  std::vector<Closer> closers;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    closers.swap(closers_);
  }
  for (const Closer& close : closers) close();
}

bool RawConns::Closed() const {
  const std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace velmora::net
