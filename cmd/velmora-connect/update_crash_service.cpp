// For the update's crash matrix: the program each version folder holds under the services'
// program names. Run by the service manager, it reports running, waits for a stop or shutdown
// and ends at once. It reports no stopped status first: the manager stand-in would show the
// service stopped while the process still ends, and answer a start in that moment with "already
// running", which the matrix would read as a failed put-back.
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
  return 0;
}
