// A service program for the manager's tests: runs the steps of its arguments in order against
// the manager's channel, then ends with 0.
//   report:STATE[:N]   a status: start_pending, running (accepts stop), running-nostop,
//                      stop_pending (wait hint N ms) or stopped (exit code N)
//   sleep:N            waits N ms
//   wait-stop          waits for a stop or shutdown control
//   count:PATH         appends a line to PATH
//   exit-below:PATH:N:C  ends with C, reporting nothing, while PATH has fewer than N lines
//   exit:C             ends with C at once
//   fork               leaves a child behind in its process group, sleeping
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

int channel = -1;

void Send(const std::string& line) {
  if (::send(channel, line.data(), line.size(), MSG_NOSIGNAL) < 0) std::perror("report");
}

int Lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fd = std::getenv("VELMORA_SERVICE_FD");
  if (fd == nullptr) {
    std::fprintf(stderr, "not started by the service manager\n");
    return 2;
  }
  channel = std::atoi(fd);
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto colon = step.find(':');
    const std::string word = step.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (word == "report") {
      const auto second = rest.find(':');
      const std::string state = rest.substr(0, second);
      const std::string n = second == std::string::npos ? "0" : rest.substr(second + 1);
      if (state == "running") {
        Send("status running stop,shutdown 0 0");
      } else if (state == "running-nostop") {
        Send("status running none 0 0");
      } else if (state == "start_pending") {
        Send("status start_pending none 0 0");
      } else if (state == "stop_pending") {
        Send("status stop_pending none " + n + " 0");
      } else if (state == "stopped") {
        Send("status stopped none 0 " + n);
      }
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (word == "wait-stop") {
      for (;;) {
        char packet[64] = {};
        const ssize_t got = ::recv(channel, packet, sizeof packet - 1, 0);
        if (got <= 0) break;
        const std::string_view control(packet, static_cast<std::size_t>(got));
        if (control == "stop" || control == "shutdown") break;
      }
    } else if (word == "count") {
      std::ofstream(rest, std::ios::app) << "started\n";
    } else if (word == "exit-below") {
      const auto a = rest.find(':');
      const auto b = rest.find(':', a + 1);
      if (Lines(rest.substr(0, a)) < std::atoi(rest.substr(a + 1, b - a - 1).c_str())) {
        std::_Exit(std::atoi(rest.substr(b + 1).c_str()));
      }
    } else if (word == "fork") {
      if (::fork() == 0) {
        ::close(channel);
        std::this_thread::sleep_for(std::chrono::minutes(10));
        std::_Exit(0);
      }
    } else if (word == "exit") {
      std::_Exit(std::atoi(rest.c_str()));
    }
  }
  return 0;
}
