#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "internal/net/dial_internal.h"

namespace velmora::net::detail {

void SetKeepAlive(int native_socket, int seconds) {
  const int on = 1;
  setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace velmora::net::detail
