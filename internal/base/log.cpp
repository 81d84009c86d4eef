#include "internal/base/log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

namespace velmora::log {

std::string LevelName(Level level) {
  const auto name = [](std::string_view base, int difference) {
    if (difference == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, difference);
  };
  const int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return name("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return name("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return name("WARN", l - static_cast<int>(Level::kWarn));
  return name("ERROR", l - static_cast<int>(Level::kError));
}

ZonedTime Now() {
  const auto now = std::chrono::system_clock::now();
  return ZonedTime{now, LocalOffset(now)};
}

WallClock LocalClock(std::function<std::chrono::system_clock::time_point()> now) {
  return [now = std::move(now)] {
    const auto t = now();
    return ZonedTime{t, LocalOffset(t)};
  };
}

std::string FormatRFC3339(const ZonedTime& time, int fraction_digits) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(time.time) + time.offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss clock(local - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  if (fraction_digits > 0) {
    const std::string nanos = fmt::format("{:09d}", clock.subseconds().count());
    out += '.';
    out.append(nanos, 0, static_cast<std::size_t>(std::min(fraction_digits, 9)));
  }
  const auto offset = time.offset.count();
  if (offset == 0) {
    out += 'Z';
  } else {
    const auto magnitude = std::llabs(offset);
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
  }
  return out;
}

namespace {

// Writes the lowest `digits` decimal digits of v as a fraction without trailing zeros (nothing
// when they are all zero) and returns what is left above them.
std::uint64_t AppendFraction(std::string& out, std::uint64_t v, int digits) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < digits; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    v /= 10;
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
  }
  if (!fraction.empty()) out += "." + fraction;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t n = duration.count();
  // Unsigned, so that the most negative duration has a magnitude too.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    std::string tail;
    int digits = 0;
    const char* unit = "ns";
    if (u >= 1'000'000) {
      digits = 6;
      unit = "ms";
    } else if (u >= 1'000) {
      digits = 3;
      unit = "\u00b5s";
    }
    const std::uint64_t whole = AppendFraction(tail, u, digits);
    return out + std::to_string(whole) + tail + unit;
  }
  std::string seconds_fraction;
  u = AppendFraction(seconds_fraction, u, 9);
  const std::uint64_t seconds = u % 60;
  const std::uint64_t minutes = u / 60 % 60;
  const std::uint64_t hours = u / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds) + seconds_fraction + "s";
}

Value Value::Lazy(LazyValue compute) {
  Value v;
  v.v_ = std::move(compute);
  return v;
}

Value Value::Resolve() const {
  Value v = *this;
  // A value that computes itself forever must not hang the logger.
  for (int depth = 0; depth < 100 && v.GetKind() == Kind::kLazy; ++depth) {
    const LazyValue& compute = std::get<LazyValue>(v.v_);
    v = compute ? compute() : Value();
  }
  if (v.GetKind() == Kind::kLazy) return Value("!lazy value did not resolve");
  return v;
}

std::string Value::Text() const {
  const Value v = Resolve();
  switch (v.GetKind()) {
    case Kind::kString:
      return v.AsString();
    case Kind::kInt:
      return std::to_string(v.AsInt());
    case Kind::kUint:
      return std::to_string(v.AsUint());
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kFloat:
      return fmt::format("{}", v.AsFloat());
    case Kind::kDuration:
      return FormatDuration(v.AsDuration());
    case Kind::kTime:
      return FormatRFC3339(ZonedTime{v.AsTime(), LocalOffset(v.AsTime())}, 3);
    case Kind::kError:
      return v.AsError().Message();
    case Kind::kLazy:
      break;
  }
  return {};
}

namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Result<void> Handle(const Record&) const override { return {}; }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<DiscardHandler>();
  }
};

}  // namespace

Logger::Logger(std::shared_ptr<const Handler> handler, WallClock clock)
    : handler_(std::move(handler)), clock_(clock ? std::move(clock) : WallClock(Now)) {}

Logger Logger::Discard() { return Logger(std::make_shared<DiscardHandler>()); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::span<const Attr>(attrs.begin(), attrs.size()));
}

Logger Logger::With(std::span<const Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs), clock_);
}

bool Logger::Enabled(Level level) const { return handler_->Enabled(level); }

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  Log(level, message, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  const Record record{clock_(), level, std::string(message), std::move(attrs)};
  // Logging never stops the program, so a handler's failure goes nowhere.
  (void)handler_->Handle(record);
}

}  // namespace velmora::log
