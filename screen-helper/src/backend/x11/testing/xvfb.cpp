#include "screen-helper/src/backend/x11/testing/xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "tests/testkit/spawn_args.h"

namespace velmora::helper::backend::testing {

namespace {

base::Result<std::unique_ptr<Xvfb>> StartOn(int width, int height, std::optional<int> number) {
  std::array<int, 2> fds{};
  if (pipe(fds.data()) != 0) return base::Fail("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv{"/usr/bin/Xvfb",
                                "-displayfd",
                                std::to_string(fds[1]),
                                "-nolisten",
                                "tcp",
                                "-screen",
                                "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24"};
  if (number) argv.insert(argv.begin() + 1, ":" + std::to_string(*number));
  testkit::SpawnArgs args(std::move(argv));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args.Path(), &actions, nullptr, args.Argv(), args.Env());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return base::Fail("cannot start Xvfb");
  }
  // The server writes its display number once it takes connections.
  std::string written;
  pollfd ready{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&ready, 1, 10'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') written += c;
  close(fds[0]);
  auto server = std::make_unique<Xvfb>(pid, ":" + written);
  if (written.empty()) return base::Fail("Xvfb did not say its display");
  return server;
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  return StartOn(width, height, std::nullopt);
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::StartApart(int width, int height) {
  // Servers that pick their own number take the lowest free one; these stay far above them.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = 40000 + static_cast<int>((getpid() * 31 + attempt * 977) % 20000);
    auto server = StartOn(width, height, number);
    if (server) return server;
  }
  return base::Fail("no free display number for Xvfb");
}

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

struct XClient::State {
  Display* display = nullptr;
  Window window = 0;
  GC gc = nullptr;
  int mapping_notifies = 0;
  int xkb_events = -1;  // the XKB extension's first event code
};

XClient::XClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

XClient::~XClient() {
  if (state_->gc != nullptr) XFreeGC(state_->display, state_->gc);
  XCloseDisplay(state_->display);
}

base::Result<std::unique_ptr<XClient>> XClient::Open(const std::string& display) {
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(display.c_str());
  if (state->display == nullptr) return base::Fail("cannot open {}", display);
  state->gc = XCreateGC(state->display, DefaultRootWindow(state->display), 0, nullptr);
  // An XKB client hears of keyboard map changes as XKB's map events.
  int opcode = 0;
  int errors = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(state->display, &opcode, &state->xkb_events, &errors, &major, &minor)) {
    XkbSelectEvents(state->display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
  }
  return std::make_unique<XClient>(std::move(state));
}

void XClient::Fill(int x, int y, int width, int height, Rgb colour) {
  Display* display = state_->display;
  XSetForeground(display, state_->gc,
                 (static_cast<unsigned long>(colour.r) << 16) |
                     (static_cast<unsigned long>(colour.g) << 8) | colour.b);
  const Window target = state_->window != 0 ? state_->window : DefaultRootWindow(display);
  XFillRectangle(display, target, state_->gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XSync(display, False);
}

void XClient::SetRootProperty(const std::string& name, const std::string& value) {
  Display* display = state_->display;
  const Atom atom = XInternAtom(display, name.c_str(), False);
  XChangeProperty(display, DefaultRootWindow(display), atom, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
  XSync(display, False);
}

bool XClient::Resize(int width, int height) {
  Display* display = state_->display;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  if (resources == nullptr || resources->noutput < 1 || resources->ncrtc < 1) return false;
  const RROutput output = resources->outputs[0];
  const RRCrtc crtc = resources->crtcs[0];
  // A mode of the new size for the one output, then the screen to that size.
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  XRRModeInfo info{};
  info.width = static_cast<unsigned>(width);
  info.height = static_cast<unsigned>(height);
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = static_cast<unsigned>(name.size());
  const RRMode mode = XRRCreateMode(display, root, &info);
  XRRAddOutputMode(display, output, mode);
  XGrabServer(display);
  XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRSetScreenSize(display, root, width, height, DisplayWidthMM(display, 0),
                   DisplayHeightMM(display, 0));
  RROutput outputs[] = {output};
  const Status set =
      XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, outputs, 1);
  XUngrabServer(display);
  XSync(display, False);
  XRRFreeScreenResources(resources);
  return set == RRSetConfigSuccess;
}

void XClient::Watch() {
  Display* display = state_->display;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  state_->window = XCreateSimpleWindow(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                       static_cast<unsigned>(attributes.height), 0, 0, 0);
  XSelectInput(display, state_->window,
               PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                   KeyReleaseMask | ExposureMask);
  XMapRaised(display, state_->window);
  XSync(display, False);
  // Mapped and shown before anything is sent to it; keys go where the pointer is without a
  // window manager, so the focus is set outright.
  for (XEvent event; XCheckTypedWindowEvent(display, state_->window, Expose, &event) == False;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSetInputFocus(display, state_->window, RevertToParent, CurrentTime);
  XSync(display, False);
}

std::optional<SeenEvent> XClient::Next(std::chrono::milliseconds within) {
  Display* display = state_->display;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) {
        if (event.xmapping.request == MappingKeyboard) ++state_->mapping_notifies;
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      if (state_->xkb_events >= 0 && event.type == state_->xkb_events) {
        const auto* xkb = reinterpret_cast<const XkbAnyEvent*>(&event);
        if (xkb->xkb_type == XkbMapNotify) ++state_->mapping_notifies;
        continue;
      }
      switch (event.type) {
        case MotionNotify:
          return SeenEvent{SeenEvent::Kind::kMotion, event.xmotion.x_root, event.xmotion.y_root};
        case ButtonPress:
        case ButtonRelease:
          return SeenEvent{
              event.type == ButtonPress ? SeenEvent::Kind::kButtonDown : SeenEvent::Kind::kButtonUp,
              event.xbutton.x_root,
              event.xbutton.y_root,
              event.xbutton.button,
              0,
              event.xbutton.state};
        case KeyPress:
        case KeyRelease: {
          KeySym sym = NoSymbol;
          std::array<char, 16> text{};
          XLookupString(&event.xkey, text.data(), static_cast<int>(text.size()), &sym, nullptr);
          return SeenEvent{
              event.type == KeyPress ? SeenEvent::Kind::kKeyDown : SeenEvent::Kind::kKeyUp,
              0,
              0,
              0,
              sym,
              event.xkey.state};
        }
        default:
          break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd readable{ConnectionNumber(display), POLLIN, 0};
    poll(&readable, 1, 10);
  }
}

std::pair<int, int> XClient::Pointer() {
  Display* display = state_->display;
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

std::vector<int> XClient::UnboundKeyCodes() {
  Display* display = state_->display;
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  int per_code = 0;
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  std::vector<int> unbound;
  for (int code = min_code; code <= max_code; ++code) {
    const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
    if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
      unbound.push_back(code);
    }
  }
  XFree(map);
  return unbound;
}

int XClient::MappingNotifies() const { return state_->mapping_notifies; }

base::Result<TestScreen> StartScreen(int width, int height, bool apart) {
  auto server = apart ? Xvfb::StartApart(width, height) : Xvfb::Start(width, height);
  if (!server) return std::unexpected(server.error());
  auto client = XClient::Open((*server)->display());
  if (!client) return std::unexpected(client.error());
  return TestScreen{std::move(*server), std::move(*client)};
}

}  // namespace velmora::helper::backend::testing
