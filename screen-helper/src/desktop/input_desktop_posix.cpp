// The input desktop on Linux: root-window properties of the X display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "screen-helper/src/desktop/input_desktop.h"
#include "screen-helper/src/desktop/x11_connection_posix.h"

namespace velmora::helper::desktop {
namespace {

constexpr std::size_t kMaxName = 128;  // what a desktop name holds

base::Error OpenFailure(std::string_view description, int code) {
  return base::Error(
      fmt::format("OpenInputDesktop: {} (0x{:08X})", description, static_cast<uint32_t>(code)));
}

// The property's text, or nothing when the display has no such property.
std::optional<std::string> ReadProperty(Display* display, std::string_view name) {
  const std::string atom_name(name);
  const Atom atom = XInternAtom(display, atom_name.c_str(), True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 1024, False,
                                        AnyPropertyType, &type, &format, &items, &after, &data);
  if (status != Success || type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  std::string text;
  if (data != nullptr) {
    if (format == 8) text.assign(reinterpret_cast<const char*>(data), items);
    XFree(data);
  }
  return text.substr(0, text.find('\0'));
}

// Anyone on the display can set the property: keep a name to one line of printable text.
std::string Printable(std::string text) {
  if (text.size() > kMaxName) text.resize(kMaxName);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

class X11DesktopPlatform final : public DesktopPlatform {
 public:
  explicit X11DesktopPlatform(std::optional<std::string> display_name)
      : display_name_(std::move(display_name)) {}

  base::Result<InputDesktop> OpenInputDesktop() override {
    // Opened like the capture's connections: a display that goes away while the record holds
    // this one must not end the process through Xlib's default exit.
    auto connection = XConnection::Open(display_name_.value_or(""));
    if (!connection) {
      const char* from_environment = std::getenv("DISPLAY");
      const std::string name =
          display_name_.value_or(from_environment != nullptr ? from_environment : "");
      return base::Fail(
          OpenFailure(fmt::format("cannot open the X display \"{}\"", name), ECONNREFUSED));
    }
    Display* display = (*connection)->display();
    DesktopHandle handle(std::shared_ptr<void>(
        connection->release(), [](void* open) { delete static_cast<XConnection*>(open); }));
    std::optional<std::string> name = ReadProperty(display, kInputDesktopProperty);
    if (!name) return InputDesktop{std::move(handle), "Default", std::nullopt};
    if (name->empty()) return base::Fail(OpenFailure(std::strerror(EACCES), EACCES));
    std::optional<std::string> owner = ReadProperty(display, kInputDesktopOwnerProperty);
    if (owner) owner = Printable(std::move(*owner));
    return InputDesktop{std::move(handle), Printable(std::move(*name)), std::move(owner)};
  }

  // An X client is not bound to a desktop per thread: the open connection is the binding.
  base::Result<void> SetThreadDesktop(const DesktopHandle& desktop) override {
    if (!desktop) return base::Fail("SetThreadDesktop: no desktop (0x{:08X})", EINVAL);
    return {};
  }

  [[noreturn]] void ExitProcess(HelperExitCode code) override {
    // At once, as the other threads stand: nothing of the session is cleaned up.
    std::_Exit(static_cast<int>(code));
  }

 private:
  std::optional<std::string> display_name_;
};

}  // namespace

std::unique_ptr<DesktopPlatform> MakeDesktopPlatform(std::optional<std::string> display_name) {
  return std::make_unique<X11DesktopPlatform>(std::move(display_name));
}

}  // namespace velmora::helper::desktop
