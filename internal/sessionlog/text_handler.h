// Plain text log lines for the services' own logs and a foreground run's standard error:
//
//   time=2026-05-01T12:00:00.250+02:00 level=INFO msg=screen.launcher.start version=1.75.0
//
// time with milliseconds and the zone, the level, the message, then every attribute in order.
// A value that is empty or holds a blank, "=", a double quote or a character that cannot be
// printed is quoted with backslash escapes. Bytes that are not UTF-8 are written as \xNN, and
// the characters that a viewer could take for a line end or that reorder the line (C1 controls
// such as NEL, U+2028, U+2029 and the bidirectional controls) as \uNNNN, so no value can show
// as a line of its own.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sessionlog/file.h"

namespace velmora::sessionlog {

// Where the lines go: one call per line, the line with its line feed.
using LineSink = std::function<base::Result<void>(std::string_view line)>;

// Writes into a log file.
LineSink FileSink(std::shared_ptr<File> file);

class TextHandler final : public log::Handler {
 public:
  // Records below level are not written.
  TextHandler(LineSink sink, log::Level level, std::vector<log::Attr> attrs = {});

  bool Enabled(log::Level level) const override;
  base::Result<void> Handle(const log::Record& record) const override;
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override;

 private:
  LineSink sink_;
  log::Level level_;
  std::vector<log::Attr> attrs_;
};

// The value as the text handler writes it: as it is, or quoted.
std::string TextValue(std::string_view text);

}  // namespace velmora::sessionlog
