// Error values: a message, the errors it wraps, and an optional typed payload.
//
// Sentinels are `inline const Error` objects compared by identity; Is() and As() look through
// wrapping and joining, so callers test for a cause however deeply it was wrapped.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmora::base {

class Error {
 public:
  // A new error with its own identity (use for sentinels and leaf errors).
  explicit Error(std::string message);

  // An error that carries a typed payload, retrievable with As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> wrapped = {}) {
    return Error(std::move(message), std::move(wrapped), std::any(std::move(payload)), false);
  }

  // "context: cause" with the cause kept reachable.
  static Error Wrap(std::string_view context, const Error& cause);
  // Any message that mentions the wrapped errors in its own words.
  static Error Wrapping(std::string message, std::vector<Error> wrapped);
  // Several errors of one operation: one line per error, in order.
  static Error Join(std::vector<Error> errors);

  const std::string& Message() const { return node_->message; }
  const std::vector<Error>& Wrapped() const { return node_->wrapped; }
  bool IsJoin() const { return node_->join; }
  const std::any& Payload() const { return node_->payload; }

  // Identity: two copies of one error are the same error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> wrapped;
    std::any payload;
    bool join = false;
  };
  Error(std::string message, std::vector<Error> wrapped, std::any payload, bool join);

  std::shared_ptr<const Node> node_;
};

// True when err or anything it wraps (through any depth of wrapping or joining) is target.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err or in what it wraps, depth first.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& inner : err.Wrapped()) {
    if (const T* p = As<T>(inner)) return p;
  }
  return nullptr;
}

namespace detail {
inline void CollectErrors(std::vector<Error>&) {}
template <typename First, typename... Rest>
void CollectErrors(std::vector<Error>& out, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<First>, Error>) out.push_back(first);
  CollectErrors(out, rest...);
}
}  // namespace detail

}  // namespace velmora::base

template <>
struct fmt::formatter<velmora::base::Error> : fmt::formatter<std::string_view> {
  auto format(const velmora::base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

namespace velmora::base {

// Formats a message; every Error among the arguments is printed by its text and stays reachable
// through Is()/As(), the way a wrapping format verb works. Pass err.Message() to print without
// wrapping.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectErrors(wrapped, args...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::Wrapping(std::move(message), std::move(wrapped));
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failing side of a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace velmora::base
