// Structured logging: records with a time, a level, a message and attributes, written by
// pluggable handlers. A Logger is a cheap handle to an immutable handler; With() makes a logger
// whose records carry more attributes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace velmora::log {

// Named levels are 4 apart so that levels between them can be expressed.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two named ones is the lower name with the
// difference ("INFO+2"), one below DEBUG is "DEBUG-1".
std::string LevelName(Level level);

// A wall-clock reading together with the zone offset in force at that instant, so that a time
// can be written with its zone without asking the system again.
struct ZonedTime {
  std::chrono::system_clock::time_point time;
  std::chrono::seconds offset{0};
};
using WallClock = std::function<ZonedTime()>;

// The system clock in the local time zone.
ZonedTime Now();
// Reads the given time source (base::Clock::Now, say) with the local zone's offset.
WallClock LocalClock(std::function<std::chrono::system_clock::time_point()> now);
// The local zone's offset from UTC at the given instant.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point time);

// RFC 3339 with the given number of fraction digits (0 to 9, truncated) and the offset, "Z" for
// UTC: "2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00.250Z".
std::string FormatRFC3339(const ZonedTime& time, int fraction_digits);

// "1h2m3.5s", "150ms", "0s": the usual short form of a duration.
std::string FormatDuration(std::chrono::nanoseconds duration);

class Value;
// A value that is computed only when a handler writes it.
using LazyValue = std::function<Value()>;

// The value of an attribute: text, a signed or unsigned integer, a boolean, a fraction, a
// duration, a time, an error, or a lazily computed value. Handlers decide how each kind is shown.
class Value {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kFloat, kDuration, kTime, kError, kLazy };

  Value() : v_(std::string()) {}
  Value(std::string_view text) : v_(std::string(text)) {}  // NOLINT: implicit by design
  Value(const char* text) : v_(std::string(text)) {}       // NOLINT
  Value(std::string text) : v_(std::move(text)) {}         // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T n) : v_(static_cast<std::int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}  // NOLINT
  // A template so that pointers and other types never convert to a boolean by accident.
  template <std::same_as<bool> B>
  Value(B b) : v_(Bool{b}) {}  // NOLINT
  Value(double f) : v_(f) {}   // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(std::chrono::system_clock::time_point t) : v_(t) {}  // NOLINT
  Value(base::Error err) : v_(std::move(err)) {}             // NOLINT
  static Value Lazy(LazyValue compute);

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }

  // Each accessor is valid only for its kind.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  std::uint64_t AsUint() const { return std::get<std::uint64_t>(v_); }
  bool AsBool() const { return std::get<Bool>(v_).value; }
  double AsFloat() const { return std::get<double>(v_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(v_); }
  std::chrono::system_clock::time_point AsTime() const {
    return std::get<std::chrono::system_clock::time_point>(v_);
  }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }

  // The value itself, or what a lazy value computes (repeatedly, if that is lazy again).
  Value Resolve() const;

  // The plain text form: texts as they are, integers in decimal, true/false, durations as
  // FormatDuration, times as RFC 3339 with milliseconds in the local zone, errors by their text.
  std::string Text() const;

 private:
  // Its own type, so that the variant never picks it for an integer.
  struct Bool {
    bool value;
  };
  std::variant<std::string, std::int64_t, std::uint64_t, Bool, double, std::chrono::nanoseconds,
               std::chrono::system_clock::time_point, base::Error, LazyValue>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  ZonedTime time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Handlers are immutable and shared between loggers, so they may be used from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes one record. Loggers ignore the error: logging never stops the program.
  virtual base::Result<void> Handle(const Record& record) const = 0;
  // A handler that adds the attributes to every record it writes.
  virtual std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

class Logger {
 public:
  // Without a clock the system clock in the local zone is used.
  explicit Logger(std::shared_ptr<const Handler> handler, WallClock clock = nullptr);

  // A logger that writes nothing.
  static Logger Discard();

  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(std::span<const Attr> attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, std::vector<Attr> attrs) const;
  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }

  const std::shared_ptr<const Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
  WallClock clock_;
};

}  // namespace velmora::log
