// One connection to an X display that survives the display going away: Xlib's fatal I/O error
// and protocol errors become flags the caller reads, never an exit of the process.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "internal/base/error.h"

namespace velmora::helper::desktop {

class XConnection {
 public:
  static base::Result<std::unique_ptr<XConnection>> Open(const std::string& display_name);
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  // The connection broke (the server went away); every later request is dropped by Xlib.
  bool lost() const { return lost_; }

  // Sends what is queued and waits for the server; gives the code of the first protocol error
  // since the last call (Success when none). Single-threaded per connection, like Xlib itself.
  int Sync();
  // The code of the first protocol error since the last Sync() or TakeError(), Success if none.
  int TakeError();

  // Made by Open() only.
  class Key {
    friend class XConnection;
    Key() = default;
  };
  XConnection(Key, Display* display) : display_(display) {}

 private:
  static void OnLost(Display* display, void* self);

  Display* display_;
  bool lost_ = false;
};

// "BadMatch (8)": a protocol error's name for error texts.
std::string XErrorText(Display* display, int code);

}  // namespace velmora::helper::desktop
