#include "internal/store/commands.h"

#include <fmt/format.h>

namespace velmora::store {
namespace {
constexpr std::string_view kAsAdministrator = " (in a terminal opened as administrator)";
}  // namespace

std::string Cmd(std::string_view args) {
  return fmt::format("velmora-connect {}{}", args, kAsAdministrator);
}

std::string RemoveCmd(std::string_view path) {
  return fmt::format("del \"{}\"{}", path, kAsAdministrator);
}

}  // namespace velmora::store
