// For the update's crash matrix: the program each version folder holds under the services'
// program names. Run by the service manager, it reports running, waits for a stop or shutdown
// and reports stopped.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/service/dispatcher.h"

namespace service = velmora::service;

namespace {

void Report(int channel, const service::Status& status) {
  const std::string line = service::StatusLine(status);
  (void)::send(channel, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace

int main() {
  const char* fd = std::getenv("VELMORA_SERVICE_FD");
  if (fd == nullptr) {
    std::fprintf(stderr, "not started by the service manager\n");
    return 2;
  }
  const int channel = std::atoi(fd);
  Report(channel, service::kRunning);
  for (;;) {
    char packet[64];
    const ssize_t got = ::recv(channel, packet, sizeof packet, 0);
    if (got <= 0) break;
    const auto control = service::ControlOf(std::string(packet, static_cast<std::size_t>(got)));
    if (control == service::Control::kStop || control == service::Control::kShutdown) break;
  }
  Report(channel, {.state = service::State::kStopped});
  return 0;
}
