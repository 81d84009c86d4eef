#include "screen-helper/src/desktop/x11_connection_posix.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

namespace velmora::helper::desktop {
namespace {

// Xlib (thread-safe by itself since 1.8) reports protocol errors on the thread that reads the
// reply; each thread keeps its own first error, and every connection is used from one thread only.
thread_local int first_error = Success;

int KeepFirstError(Display*, XErrorEvent* event) {
  if (first_error == Success) first_error = event->error_code;
  return 0;
}

// Xlib's default handlers end the process; ours only leave it to the connection's flag.
int QuietIOError(Display*) { return 0; }

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(KeepFirstError);
    XSetIOErrorHandler(QuietIOError);
  });
}

}  // namespace

base::Result<std::unique_ptr<XConnection>> XConnection::Open(const std::string& display_name) {
  InstallHandlers();
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return base::Fail("XOpenDisplay: cannot open display {}", display_name);
  auto connection = std::make_unique<XConnection>(Key{}, display);
  XSetIOErrorExitHandler(display, &XConnection::OnLost, connection.get());
  return connection;
}

void XConnection::OnLost(Display*, void* self) { static_cast<XConnection*>(self)->lost_ = true; }

XConnection::~XConnection() { XCloseDisplay(display_); }

int XConnection::Sync() {
  XSync(display_, False);
  return TakeError();
}

int XConnection::TakeError() { return std::exchange(first_error, Success); }

std::string XErrorText(Display* display, int code) {
  std::array<char, 128> name{};
  XGetErrorText(display, code, name.data(), static_cast<int>(name.size()));
  return fmt::format("{} ({})", name.data(), code);
}

}  // namespace velmora::helper::desktop
