// The TCP connections that one dial opened, so that they can be cut from outside: closing the
// record closes each of them, and a connection added later is closed at once. Cutting the TCP
// connection is the way to end a WebSocket whose write hangs.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace velmora::net {

class RawConns {
 public:
  using Closer = std::function<void()>;

  RawConns() = default;
  RawConns(const RawConns&) = delete;
  RawConns& operator=(const RawConns&) = delete;

  void Add(Closer close);
  // Closing twice is harmless.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::vector<Closer> closers_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

}  // namespace velmora::net
