#include "internal/screenlauncher/privileges_posix.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace velmora::screenlauncher {
namespace {

struct Mapping {
  std::string_view privilege;
  std::optional<int> capability;
};

const std::array<Mapping, 4> kMappings = {{
    {"SeTcbPrivilege", CAP_SETUID},
    {"SeAssignPrimaryTokenPrivilege", CAP_SETGID},
    {"SeIncreaseQuotaPrivilege", CAP_SYS_RESOURCE},
    {"SeChangeNotifyPrivilege", std::nullopt},
}};

constexpr std::string_view kEveryone = "SeChangeNotifyPrivilege";

base::Error SystemError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

struct CapFree {
  void operator()(void* p) const { cap_free(p); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool Has(cap_t caps, int capability, cap_flag_t flag) {
  cap_flag_value_t value = CAP_CLEAR;
  cap_get_flag(caps, static_cast<cap_value_t>(capability), flag, &value);
  return value == CAP_SET;
}

std::vector<std::string> Names(const std::vector<int>& capabilities) {
  std::vector<std::string> names;
  for (int capability : capabilities) names.push_back(PrivilegeName(capability));
  names.emplace_back(kEveryone);
  return names;
}

}  // namespace

std::vector<int> AllCapabilities() {
  std::vector<int> all;
  for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
    if (CAP_IS_SUPPORTED(capability)) all.push_back(capability);
  }
  return all;
}

std::span<const std::string_view> JobHold() {
  static constexpr std::array<std::string_view, 1> kHold = {"cap_kill"};
  return kHold;
}

void HoldJobsOnThisThread() {
  ProcessToken own;
  for (std::string_view name : JobHold()) (void)own.Adjust(name, PrivilegeState::kEnabled);
}

Result<std::optional<int>> CapabilityOf(std::string_view name) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.privilege == name) return mapping.capability;
  }
  cap_value_t value = 0;
  const std::string text(name);
  if (!name.starts_with("cap_") || cap_from_name(text.c_str(), &value) != 0) {
    return base::Fail("no privilege is named {}", name);
  }
  return std::optional<int>(value);
}

std::string PrivilegeName(int capability) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.capability == capability) return std::string(mapping.privilege);
  }
  char* name = cap_to_name(static_cast<cap_value_t>(capability));
  std::string text = name != nullptr ? name : "cap_" + std::to_string(capability);
  cap_free(name);
  return text;
}

Result<std::vector<std::string>> ProcessToken::Privileges() const {
  const Caps caps(cap_get_proc());
  if (!caps) return base::Fail(SystemError("read the capabilities", errno));
  std::vector<int> present;
  for (int capability : AllCapabilities()) {
    if (Has(caps.get(), capability, CAP_PERMITTED)) present.push_back(capability);
  }
  // Dropping a capability from the bounding set takes CAP_SETPCAP: it goes last.
  std::stable_partition(present.begin(), present.end(), [](int c) { return c != CAP_SETPCAP; });
  return Names(present);
}

Result<void> ProcessToken::Adjust(std::string_view name, PrivilegeState state) {
  auto capability = CapabilityOf(name);
  if (!capability) return base::Fail(capability.error());
  if (!*capability) {
    if (state == PrivilegeState::kRemoved) return base::Fail(base::Error("every process has it"));
    return {};
  }
  const auto value = static_cast<cap_value_t>(**capability);
  const Caps caps(cap_get_proc());
  if (!caps) return base::Fail(SystemError("read the capabilities", errno));
  switch (state) {
    case PrivilegeState::kEnabled:
      if (!Has(caps.get(), value, CAP_PERMITTED)) return {};
      cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &value, CAP_SET);
      break;
    case PrivilegeState::kDisabled:
      cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &value, CAP_CLEAR);
      break;
    case PrivilegeState::kRemoved:
      if (cap_drop_bound(value) != 0 && errno != EPERM) {
        return base::Fail(SystemError("drop from the bounding set", errno));
      }
      if (CAP_AMBIENT_SUPPORTED()) cap_set_ambient(value, CAP_CLEAR);
      for (cap_flag_t flag : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
        cap_set_flag(caps.get(), flag, 1, &value, CAP_CLEAR);
      }
      break;
  }
  if (cap_set_proc(caps.get()) != 0) return base::Fail(SystemError("set the capabilities", errno));
  return {};
}

Result<std::vector<std::string>> CapabilityToken::Privileges() const {
  return Names(capabilities_);
}

Result<void> CapabilityToken::Adjust(std::string_view name, PrivilegeState state) {
  auto capability = CapabilityOf(name);
  if (!capability) return base::Fail(capability.error());
  if (!*capability) {
    if (state == PrivilegeState::kRemoved) return base::Fail(base::Error("every process has it"));
    return {};
  }
  if (state == PrivilegeState::kRemoved) std::erase(capabilities_, **capability);
  return {};
}

}  // namespace velmora::screenlauncher
