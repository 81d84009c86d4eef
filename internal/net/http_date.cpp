#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "internal/net/http_client.h"

namespace velmora::net {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads exactly the text, digits or words in order; any mismatch fails the whole date.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  template <std::size_t N>
  std::optional<int> OneOf(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(words[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Exactly n digits; a leading blank stands for a zero when pad_blank is set.
  std::optional<int> Number(std::size_t n, bool pad_blank = false) {
    if (rest_.size() < n) return std::nullopt;
    std::string_view digits = rest_.substr(0, n);
    if (pad_blank && digits.starts_with(' ')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return std::nullopt;
    }
    rest_.remove_prefix(n);
    return value;
  }
  bool AtEnd() const { return rest_.empty(); }
  // hh:mm:ss
  bool Clock(std::optional<int>& hour, std::optional<int>& minute, std::optional<int>& second) {
    hour = Number(2);
    if (!Literal(":")) return false;
    minute = Number(2);
    if (!Literal(":")) return false;
    second = Number(2);
    return true;
  }

 private:
  std::string_view rest_;
};

std::optional<std::chrono::sys_seconds> Build(std::optional<int> year, std::optional<int> month,
                                              std::optional<int> day, std::optional<int> hour,
                                              std::optional<int> minute,
                                              std::optional<int> second) {
  using namespace std::chrono;
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::chrono::sys_seconds> FixDate(std::string_view text) {
  Scanner s(text);
  if (!s.OneOf(kDays) || !s.Literal(", ")) return std::nullopt;
  const auto day = s.Number(2);
  if (!s.Literal(" ")) return std::nullopt;
  const auto month = s.OneOf(kMonths);
  if (!s.Literal(" ")) return std::nullopt;
  const auto year = s.Number(4);
  if (!s.Literal(" ")) return std::nullopt;
  std::optional<int> hour, minute, second;
  if (!s.Clock(hour, minute, second)) return std::nullopt;
  if (!s.Literal(" GMT") || !s.AtEnd()) return std::nullopt;
  return Build(year, month, day, hour, minute, second);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::chrono::sys_seconds> Rfc850(std::string_view text) {
  Scanner s(text);
  if (!s.OneOf(kLongDays) || !s.Literal(", ")) return std::nullopt;
  const auto day = s.Number(2);
  if (!s.Literal("-")) return std::nullopt;
  const auto month = s.OneOf(kMonths);
  if (!s.Literal("-")) return std::nullopt;
  auto year = s.Number(2);
  if (!s.Literal(" ")) return std::nullopt;
  std::optional<int> hour, minute, second;
  if (!s.Clock(hour, minute, second)) return std::nullopt;
  if (!s.Literal(" GMT") || !s.AtEnd()) return std::nullopt;
  // Two-digit years: 69 to 99 are the 1900s, the rest the 2000s.
  if (year) *year += *year >= 69 ? 1900 : 2000;
  return Build(year, month, day, hour, minute, second);
}

// Sun Nov  6 08:49:37 1994
std::optional<std::chrono::sys_seconds> AscTime(std::string_view text) {
  Scanner s(text);
  if (!s.OneOf(kDays) || !s.Literal(" ")) return std::nullopt;
  const auto month = s.OneOf(kMonths);
  if (!s.Literal(" ")) return std::nullopt;
  const auto day = s.Number(2, true);
  if (!s.Literal(" ")) return std::nullopt;
  std::optional<int> hour, minute, second;
  if (!s.Clock(hour, minute, second)) return std::nullopt;
  if (!s.Literal(" ")) return std::nullopt;
  const auto year = s.Number(4);
  if (!s.AtEnd()) return std::nullopt;
  return Build(year, month, day, hour, minute, second);
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  if (auto t = FixDate(text)) return t;
  if (auto t = Rfc850(text)) return t;
  return AscTime(text);
}

}  // namespace velmora::net
