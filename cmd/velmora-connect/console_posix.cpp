// The console as a terminal: termios on standard input, /dev/tty for the controlling terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "cmd/velmora-connect/console.h"
#include "internal/base/fd_posix.h"

namespace velmora::connect::console {

std::istream& StandardInput() { return std::cin; }

bool StdinIsTerminal() {
  struct termios mode {};
  return ::tcgetattr(kStandardInput, &mode) == 0;
}

// False only when there is none (ENXIO): a terminal that cannot be opened for another reason is
// still a person's, so --yes stays refused.
bool HasControllingTerminal() {
  const base::Fd tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  return tty.Get() >= 0 || errno != ENXIO;
}

base::Result<std::function<base::Result<void>()>> EchoOff(int input) {
  struct termios old {};
  if (::tcgetattr(input, &old) != 0) {
    return base::Fail("read the console mode: {}", base::Error(std::strerror(errno)));
  }
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(input, TCSANOW, &quiet) != 0) {
    return base::Fail("set the console mode: {}", base::Error(std::strerror(errno)));
  }
  return [input, old]() -> base::Result<void> {
    if (::tcsetattr(input, TCSANOW, &old) != 0) {
      return base::Fail("restore the console mode: {}", base::Error(std::strerror(errno)));
    }
    return {};
  };
}

base::Result<void> FlushInput(int input) {
  if (::tcflush(input, TCIFLUSH) != 0) {
    return base::Fail("flush the console input: {}", base::Error(std::strerror(errno)));
  }
  return {};
}

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace velmora::connect::console
