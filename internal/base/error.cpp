#include "internal/base/error.h"

namespace velmora::base {

Error::Error(std::string message) : Error(std::move(message), {}, {}, false) {}

Error::Error(std::string message, std::vector<Error> wrapped, std::any payload, bool join)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::move(wrapped), std::move(payload), join})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error(std::move(message), {cause}, {}, false);
}

Error Error::Wrapping(std::string message, std::vector<Error> wrapped) {
  return Error(std::move(message), std::move(wrapped), {}, false);
}

Error Error::Join(std::vector<Error> errors) {
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error(std::move(message), std::move(errors), {}, true);
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& inner : err.Wrapped()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

}  // namespace velmora::base
