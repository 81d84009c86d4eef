// The capture on Linux: the X display through shared memory (XShm), with XDamage telling whether
// anything changed since the last picture and XRandR choosing the output and reporting its
// changes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "screen-helper/src/backend/x11/desktop_capture.h"
#include "screen-helper/src/desktop/input_desktop.h"
#include "screen-helper/src/desktop/x11_connection_posix.h"

namespace velmora::helper::backend {

using desktop::XConnection;
using desktop::XErrorText;

namespace {

// The output at (0, 0) when there is one, else the first active one listed; the whole screen
// when the server has no RandR.
base::Result<OutputRect> ChooseOutput(Display* display, Window root) {
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) {
    return OutputRect{0, 0, DisplayWidth(display, DefaultScreen(display)),
                      DisplayHeight(display, DefaultScreen(display))};
  }
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return base::Fail("XRRGetScreenResourcesCurrent: failed");
  std::optional<OutputRect> first;
  std::optional<OutputRect> primary;
  for (int i = 0; i < resources->noutput && !primary; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (info == nullptr) continue;
    if (info->connection == RR_Connected && info->crtc != None) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
        if (crtc->width > 0 && crtc->height > 0) {
          const OutputRect rect{crtc->x, crtc->y, crtc->x + static_cast<std::int32_t>(crtc->width),
                                crtc->y + static_cast<std::int32_t>(crtc->height)};
          if (rect.left == 0 && rect.top == 0) primary = rect;
          if (!first) first = rect;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  if (primary) return *primary;
  if (first) return *first;
  return base::Fail("no output on the display");
}

}  // namespace

class DesktopCapture::Screen {
 public:
  Screen(std::unique_ptr<XConnection> connection, OutputRect output)
      : connection_(std::move(connection)), output_(output) {}
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() {
    Display* display = connection_->display();
    if (image_ != nullptr) {
      if (attached_) XShmDetach(display, &segment_);
      XDestroyImage(image_);  // leaves the shared memory alone
    }
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    if (damage_ != 0) XDamageDestroy(display, damage_);
  }

  base::Result<void> Start() {
    Display* display = connection_->display();
    const Window root = connection_->root();
    if (!XShmQueryExtension(display)) return base::Fail("the display has no XShm");

    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    const int depth = DefaultDepth(display, DefaultScreen(display));
    const auto width = static_cast<unsigned>(output_.right - output_.left);
    const auto height = static_cast<unsigned>(output_.bottom - output_.top);
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &segment_, width, height);
    if (image_ == nullptr) return base::Fail("XShmCreateImage: failed");
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
        visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
      return base::Fail("desktop format of depth {} with {} bits a pixel is not BGRA", depth,
                        image_->bits_per_pixel);
    }
    const std::size_t size = std::size_t(image_->bytes_per_line) * height;
    segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return base::Fail("shmget: {}", std::strerror(errno));
    void* address = shmat(segment_.shmid, nullptr, 0);
    // Marked for removal at once: it goes when the last of the server and us detaches.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1))
      return base::Fail("shmat: {}", std::strerror(errno));
    segment_.shmaddr = image_->data = static_cast<char*>(address);
    segment_.readOnly = False;
    attached_ = XShmAttach(display, &segment_) != 0;
    if (const int code = connection_->Sync(); !attached_ || code != Success) {
      return base::Fail("XShmAttach: {}", XErrorText(display, code));
    }

    if (XRRQueryExtension(display, &randr_events_, &randr_errors_)) {
      XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask);
    } else {
      randr_events_ = -1;
    }
    // A swap of the input desktop is told by the root window's desktop properties; it takes the
    // capture's access away, as the swap itself does on the console.
    for (std::string_view name :
         {desktop::kInputDesktopProperty, desktop::kInputDesktopOwnerProperty}) {
      desktop_atoms_.push_back(XInternAtom(display, std::string(name).c_str(), False));
    }
    XSelectInput(display, root, StructureNotifyMask | PropertyChangeMask);
    int damage_errors = 0;
    if (XDamageQueryExtension(display, &damage_events_, &damage_errors)) {
      damage_ = XDamageCreate(display, root, XDamageReportNonEmpty);
    }
    if (const int code = connection_->Sync(); code != Success) {
      return base::Fail("XDamageCreate: {}", XErrorText(display, code));
    }
    return {};
  }

  // Reads what the server told since the last call; kAccessLost when the display went away or
  // the screen's geometry changed.
  base::Result<bool> Changed() {
    Display* display = connection_->display();
    while (!connection_->lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (damage_ != 0 && event.type == damage_events_ + XDamageNotify) {
        changed_ = true;
      } else if (event.type == ConfigureNotify ||
                 (randr_events_ >= 0 && (event.type == randr_events_ + RRScreenChangeNotify ||
                                         event.type == randr_events_ + RRNotify))) {
        XRRUpdateConfiguration(&event);
        resized_ = resized_ || OutputMoved();
      } else if (event.type == PropertyNotify &&
                 std::ranges::find(desktop_atoms_, event.xproperty.atom) != desktop_atoms_.end()) {
        desktop_swapped_ = true;
      }
    }
    if (connection_->lost() || resized_ || desktop_swapped_) return base::Fail(kAccessLost);
    return changed_ || damage_ == 0;
  }

  // Copies the output into the shared segment; the view stays valid until the next call.
  base::Result<Picture> Copy() {
    Display* display = connection_->display();
    changed_ = false;
    // Cleared before the copy: a change during the copy is caught by the next acquire.
    if (damage_ != 0) XDamageSubtract(display, damage_, None, None);
    connection_->TakeError();
    const bool copied =
        XShmGetImage(display, connection_->root(), image_, output_.left, output_.top, AllPlanes);
    const int code = connection_->TakeError();
    if (connection_->lost()) return base::Fail(kAccessLost);
    if (!copied || code != Success) {
      // A screen made smaller between the event check and the copy fails it with BadMatch.
      if (OutputMoved()) return base::Fail(kAccessLost);
      return base::Fail("XShmGetImage: {}", XErrorText(display, code));
    }
    const auto stride = static_cast<std::size_t>(image_->bytes_per_line);
    return Picture{ByteView(reinterpret_cast<const std::uint8_t*>(image_->data),
                            stride * static_cast<std::size_t>(image_->height)),
                   stride, static_cast<std::uint32_t>(image_->width),
                   static_cast<std::uint32_t>(image_->height)};
  }

 private:
  // The output is no longer where the capture was made for: chosen anew it would differ.
  bool OutputMoved() {
    const auto now = ChooseOutput(connection_->display(), connection_->root());
    return !now || *now != output_;
  }

  std::unique_ptr<XConnection> connection_;
  OutputRect output_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  Damage damage_ = 0;
  int damage_events_ = 0;
  int randr_events_ = -1;
  int randr_errors_ = 0;
  bool changed_ = false;
  bool resized_ = false;
  std::vector<Atom> desktop_atoms_;
  bool desktop_swapped_ = false;
};

base::Result<DesktopCapture> DesktopCapture::Create(const ScreenSource& source) {
  auto connection = XConnection::Open(source.display);
  if (!connection) return std::unexpected(connection.error());
  auto output = ChooseOutput((*connection)->display(), (*connection)->root());
  if (!output) return std::unexpected(output.error());
  Display* display = (*connection)->display();
  const int width_mm = DisplayWidthMM(display, DefaultScreen(display));
  const std::uint32_t dpi =
      width_mm > 0 ? static_cast<std::uint32_t>(std::lround(
                         DisplayWidth(display, DefaultScreen(display)) * 25.4 / width_mm))
                   : 96;
  auto screen = std::make_unique<Screen>(std::move(*connection), *output);
  if (auto started = screen->Start(); !started) return std::unexpected(started.error());
  return DesktopCapture(std::move(screen), *output, dpi);
}

DesktopCapture::DesktopCapture(std::unique_ptr<Screen> screen, OutputRect output, std::uint32_t dpi)
    : screen_(std::move(screen)), output_(output), dpi_(dpi) {}
DesktopCapture::DesktopCapture(DesktopCapture&&) noexcept = default;
DesktopCapture& DesktopCapture::operator=(DesktopCapture&&) noexcept = default;
DesktopCapture::~DesktopCapture() = default;

base::Result<std::optional<Picture>> DesktopCapture::Acquire() {
  auto changed = screen_->Changed();
  if (!changed) return std::unexpected(changed.error());
  // The first acquire always copies, so a still screen still gives its first picture.
  if (!*changed && pictures_ > 0) {
    last_acquire_ = "timeout";
    return std::nullopt;
  }
  auto picture = screen_->Copy();
  if (!picture) {
    last_acquire_ = "copy_failed";
    return std::unexpected(picture.error());
  }
  last_acquire_ = "copied";
  ++pictures_;
  return *picture;
}

}  // namespace velmora::helper::backend
