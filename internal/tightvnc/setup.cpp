#include "internal/tightvnc/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/base/secret.h"
#include "internal/service/manager.h"
#include "internal/store/secrets.h"
#include "internal/vncpass/vncpass.h"
#include "internal/winacl/acl.h"

namespace velmora::tightvnc {
namespace {

std::string Shown(std::string_view path) { return fmt::format("HKLM\\{}", path); }

bool SameText(std::string_view a, std::string_view b) { return winreg::SameName(a, b); }

std::string Trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Check's reader over an open key: each lookup finds only a value of its own type.
class KeyReader final : public Reader {
 public:
  explicit KeyReader(const winreg::Key& key) : key_(key) {}
  std::optional<std::vector<std::uint8_t>> Binary(std::string_view name) const override {
    auto v = Find(name);
    if (!v || v->type != winreg::Type::kBinary) return std::nullopt;
    return std::move(v->data);
  }
  std::optional<std::uint32_t> DWord(std::string_view name) const override {
    const auto v = Find(name);
    return v ? v->AsDWord() : std::nullopt;
  }
  bool Has(std::string_view name) const override { return Find(name).has_value(); }
  std::optional<std::string> String(std::string_view name) const override {
    const auto v = Find(name);
    return v ? v->AsString() : std::nullopt;
  }

 private:
  std::optional<winreg::Value> Find(std::string_view name) const {
    auto v = key_.Get(name);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  const winreg::Key& key_;
};

winreg::Value RegistryValue(const Value& v) {
  switch (v.Kind) {
    case Kind::kDWord:
      return winreg::Value::DWord(v.Name, v.DWord);
    case Kind::kString:
      return winreg::Value::String(v.Name, v.String);
    case Kind::kBinary:
      break;
  }
  return winreg::Value::Binary(v.Name, v.Binary);
}

// The key's string value, empty when it is missing or of another type.
std::string StringOf(const winreg::Key& key, std::string_view name) {
  const auto v = key.Get(name);
  if (!v || !*v) return "";
  return (*v)->AsString().value_or("");
}

// A duration as the system writes it short: "30s", "300ms".
std::string Short(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{}s", d.count() / 1000)
                               : fmt::format("{}ms", d.count());
}

// Stops the service and waits until it has stopped or the time-out has passed.
base::Result<void> stopAndWait(service::Service& svc, const Platform& platform) {
  const auto deadline = std::chrono::steady_clock::now() + platform.stop_timeout;
  auto status = svc.Query();
  if (!status) return base::Fail(status.error());
  if (status->state == service::kStateStopped) return {};
  if (status->state != service::kStateStopPending) {
    if (auto sent = svc.Control(service::kControlStop);
        !sent && service::WinCode(sent.error()) != service::kErrorServiceNotActive) {
      return base::Fail(sent.error());
    }
  }
  while (true) {
    status = svc.Query();
    if (!status) return base::Fail(status.error());
    if (status->state == service::kStateStopped) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail("{} did not stop within {}", kServiceName, Short(platform.stop_timeout));
    }
    std::this_thread::sleep_for(platform.stop_poll);
  }
}

}  // namespace

std::string shortErr(const base::Error& err) {
  if (base::Is(err, winreg::ErrAccessDenied)) return "access denied (run as administrator)";
  if (base::Is(err, winreg::ErrNotFound)) return "not found";
  return err.Message();
}

base::Result<void> Apply(std::string_view screen, std::string_view control,
                         const Platform& platform) {
  auto values = Values(screen, control);
  if (!values) return base::Fail(values.error());
  // Made private before any password is written into it.
  for (const std::string_view path : {kParentKey, kSettingsKey}) {
    if (auto key = platform.registry.Create(path, winreg::Access::kRead); !key) {
      return base::Fail("create {}: {}", Shown(path), key.error());
    }
    if (auto done = platform.registry.SetPrivate(path); !done) {
      return base::Fail("protect {}: {}", Shown(path), done.error());
    }
  }
  auto key = platform.registry.Open(kSettingsKey, winreg::Access::kWrite);
  if (!key) return base::Fail(key.error());
  // The marker before anything else, so that a first Apply killed half-way leaves settings
  // that are known as the connector's rather than a foreign server's.
  if (StringOf(*key, kMarkerName) != kMarker) {
    if (auto marked = key->Set(winreg::Value::String(std::string(kMarkerName), kMarker));
        !marked) {
      return base::Fail("write {}: {}", kMarkerName, marked.error());
    }
  }
  base::Result<void> result;
  for (const Value& v : *values) {
    winreg::Value value = RegistryValue(v);
    auto written = key->Set(value);
    base::Wipe(value.data);
    if (!written) {
      result = base::Fail("write {}: {}", v.Name, written.error());
      break;
    }
  }
  for (Value& v : *values) base::Wipe(v.Binary);
  if (!result) return result;
  // What the connector does not set goes last, so a failure before leaves the old settings
  // beside the new ones rather than fewer of them.
  auto present = key->Values();
  if (!present) return base::Fail(present.error());
  for (winreg::Value& v : *present) {
    base::Wipe(v.data);
    const bool kept =
        SameText(v.name, kProductCodeName) ||
        std::ranges::any_of(*values, [&](const Value& w) { return SameText(w.Name, v.name); });
    if (kept) continue;
    if (auto deleted = key->Delete(v.name);
        !deleted && !base::Is(deleted.error(), winreg::ErrNotFound)) {
      return base::Fail("delete {}: {}", v.name, deleted.error());
    }
  }
  return {};
}

std::vector<std::string> CheckKey(std::string_view screen, const Platform& platform) {
  constexpr std::string_view kUnreadable = "the TightVNC settings cannot be read: ";
  const auto security = platform.registry.Security(kSettingsKey);
  if (!security) return {fmt::format("{}{}", kUnreadable, shortErr(security.error()))};
  std::vector<std::string> problems;
  if (auto ok = winacl::CheckPrivate(*security); !ok) {
    problems.push_back(
        fmt::format("the TightVNC settings are not private: {}", ok.error().Message()));
  }
  const auto key = platform.registry.Open(kSettingsKey, winreg::Access::kRead);
  if (!key) {
    problems.push_back(fmt::format("{}{}", kUnreadable, shortErr(key.error())));
    return problems;
  }
  for (std::string& problem : Check(KeyReader(*key), screen))
    problems.push_back(std::move(problem));
  return problems;
}

Inspection Inspect(const Platform& platform) {
  Inspection found;
  if (auto manager = service::ServiceManager::Connect()) {
    found.service_exists = manager->Open(kServiceName).has_value();
  }
  const auto key = platform.registry.Open(kSettingsKey, winreg::Access::kRead);
  // A key with no value at all is one a first Apply was killed in before its marker: nobody's
  // settings.
  auto values = key ? key->Values() : base::Result<std::vector<winreg::Value>>();
  found.key_exists = key.has_value() && !(values && values->empty());
  if (values) {
    for (winreg::Value& v : *values) base::Wipe(v.data);
  }
  const auto code = ProductCode(platform);
  found.package_installed = code && !code->empty();
  if (code && key && StringOf(*key, kMarkerName) == kMarker) {
    const std::string recorded = StringOf(*key, kProductCodeName);
    // A run killed between the package and the record of its product code leaves the marker
    // without a code: that package is the one the connector installed (install records it then).
    found.connectors = !found.package_installed || recorded.empty() || SameText(recorded, *code);
  }
  return found;
}

base::Result<void> RecordProduct(const Platform& platform) {
  const auto code = ProductCode(platform);
  if (!code) return base::Fail(code.error());
  if (code->empty()) return base::Fail("no TightVNC package is installed");
  auto key = platform.registry.Open(kSettingsKey, winreg::Access::kWrite);
  if (!key) return base::Fail(key.error());
  if (auto written = key->Set(winreg::Value::String(std::string(kProductCodeName), *code));
      !written) {
    return base::Fail("write {}: {}", kProductCodeName, written.error());
  }
  return {};
}

base::Result<std::string> ProductCode(const Platform& platform) {
  const auto products = platform.registry.Open(kProductsKey, winreg::Access::kRead);
  // No product was ever installed: the installer answers "no more items".
  if (!products && base::Is(products.error(), winreg::ErrNotFound)) return std::string();
  if (!products) return base::Fail("MsiEnumRelatedProducts: {}", products.error());
  const auto codes = products->SubKeys();
  if (!codes) return base::Fail("MsiEnumRelatedProducts: {}", codes.error());
  for (const std::string& code : *codes) {
    const auto product =
        platform.registry.Open(fmt::format("{}\\{}", kProductsKey, code), winreg::Access::kRead);
    if (!product) return base::Fail("MsiEnumRelatedProducts: {}", product.error());
    if (SameText(Trim(StringOf(*product, kUpgradeCodeName)), kUpgradeCode)) return Trim(code);
  }
  return std::string();
}

base::Result<void> Remove(const Platform& platform) {
  if (!Inspect(platform).connectors) return {};
  if (auto deleted = platform.registry.DeleteKey(kSettingsKey);
      !deleted && !base::Is(deleted.error(), winreg::ErrNotFound)) {
    return deleted;
  }
  if (const auto parent = platform.registry.Open(kParentKey, winreg::Access::kRead)) {
    if (const auto children = parent->SubKeys(); children && children->empty()) {
      (void)platform.registry.DeleteKey(kParentKey);
    }
  }
  return {};
}

ServiceState ServiceRunning() {
  ServiceState state;
  auto manager = service::ServiceManager::Connect();
  if (!manager) {
    state.error = manager.error();
    return state;
  }
  auto svc = manager->Open(kServiceName);
  if (!svc) return state;
  state.exists = true;
  const auto status = svc->Query();
  if (!status) {
    state.error = status.error();
    return state;
  }
  state.running = status->state == service::kStateRunning;
  const auto config = svc->Config();
  if (!config) {
    state.error = config.error();
    return state;
  }
  state.automatic = config->start_type == service::kStartAutomatic;
  return state;
}

base::Result<void> Restart(const Platform& platform) {
  auto manager = service::ServiceManager::Connect();
  if (!manager) return base::Fail(manager.error());
  auto svc = manager->Open(kServiceName);
  if (!svc) return {};
  if (auto stopped = stopAndWait(*svc, platform); !stopped) return stopped;
  return svc->Start();
}

base::Result<void> ensureScreen(const store::Layout& layout, bool force_restart,
                                const Platform& platform) {
  const Inspection found = Inspect(platform);
  if ((found.service_exists || found.key_exists || found.package_installed) && !found.connectors) {
    return base::Fail(
        "the TightVNC on this computer was not installed by velmora; run the velmora installer "
        "again");
  }
  bool made = false;
  auto screen = store::LoadScreenPassword(layout);
  if (!screen && base::Is(screen.error(), store::ErrNoScreenPassword)) {
    screen = vncpass::New();
    if (!screen) return base::Fail(screen.error());
    if (auto saved = store::SaveScreenPassword(layout, screen->View()); !saved) return saved;
    made = true;
  }
  if (!screen) return base::Fail(screen.error());
  base::Result<base::Secret> control = vncpass::New();
  while (control && control->View() == screen->View()) control = vncpass::New();
  if (!control) return base::Fail(control.error());
  if (auto applied = Apply(screen->View(), control->View(), platform); !applied) return applied;
  if (ServiceRunning().exists && (made || force_restart)) return Restart(platform);
  return {};
}

}  // namespace velmora::tightvnc
