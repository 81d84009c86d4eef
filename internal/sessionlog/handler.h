// The session log: one JSON object per line, holding only allow-listed keys with harmless
// values, so that the file can be handed to support without leaking anything.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/sessionlog/file.h"

namespace velmora::sessionlog {

// Written in place of a message or a value that is not kept.
inline constexpr std::string_view kNotLogged = "[not logged]";

class Handler final : public log::Handler {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Without a clock the system clock in the local zone is used.
  Handler(std::shared_ptr<File> file, log::Level level, log::WallClock now = nullptr);

  bool Enabled(log::Level level) const override;
  base::Result<void> Handle(const log::Record& record) const override;
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override;

  // Public for make_shared, but only WithAttrs can name a Key.
  Handler(Key, std::shared_ptr<File> file, log::Level level, log::WallClock now,
          std::vector<log::Attr> attrs);

 private:
  std::shared_ptr<File> file_;
  log::Level level_;
  log::WallClock now_;
  std::vector<log::Attr> attrs_;  // already filtered
};

// Drops attributes whose key is not allowed and replaces every value that is not a boolean, an
// integer or a short plain word by "[not logged]".
std::vector<log::Attr> Filter(std::span<const log::Attr> attrs);

// Hands each record to several handlers.
class Tee final : public log::Handler {
 public:
  explicit Tee(std::vector<std::shared_ptr<const log::Handler>> members);

  bool Enabled(log::Level level) const override;
  // Every enabled member gets the record; their errors are joined.
  base::Result<void> Handle(const log::Record& record) const override;
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override;

 private:
  std::vector<std::shared_ptr<const log::Handler>> members_;
};

}  // namespace velmora::sessionlog
