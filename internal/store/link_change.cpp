#include "internal/store/link_change.h"

#include "internal/base/secret.h"
#include "internal/store/address.h"
#include "internal/store/config.h"
#include "internal/store/config_lock.h"
#include "internal/store/fs.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"

namespace velmora::store {
namespace {

// Whether the name is taken, examined without following a link.
base::Result<bool> Exists(const Layout& layout, std::string_view name) {
  auto entry = fs::Lstat(layout.Path(name));
  if (entry) return true;
  if (base::Is(entry.error(), fs::ErrNotExist)) return false;
  return base::Fail(entry.error());
}

}  // namespace

base::Result<ServerChange> SetServer(const Layout& layout, std::string_view server,
                                     const StopFunc& stop, std::string_view default_server) {
  auto normal = NormalizeServer(server);
  if (!normal) return base::Fail(normal.error());
  if (auto ok = layout.Check(); !ok) return base::Fail(ok.error());
  // From the read to the write, so a concurrent change of config.json is not lost.
  auto lock = ConfigLock::Take(layout);
  if (!lock) return base::Fail(lock.error());
  auto loaded = LoadConfig(layout);
  if (!loaded) return base::Fail(loaded.error());

  bool leftovers = false;
  if (!*loaded) {
    for (const StateFile* file : {&kKeyFile, &kScreenKeyFile}) {
      auto exists = Exists(layout, file->name);
      if (!exists) return base::Fail(exists.error());
      leftovers = leftovers || *exists;
    }
  }
  ServerChange result;
  result.server = *normal;
  const std::string_view current = *loaded ? std::string_view((*loaded)->Server) : default_server;
  if (*normal == current && !leftovers) {
    if (*loaded) return result;
    Config fresh;
    fresh.Server = *normal;
    fresh.Target = std::string(kDefaultTarget);
    if (auto ok = SaveConfig(layout, fresh); !ok) return base::Fail(ok.error());
    return result;
  }

  if (stop) {
    if (auto ok = stop(); !ok) {
      return base::Fail("could not stop the service; nothing was changed: {}", ok.error());
    }
  }
  result.had_key = Exists(layout, kKeyFile.name).value_or(false);
  if (auto ok = DeleteKey(layout); !ok) {
    return base::Fail(
        "could not delete the old key; the service was stopped and the config is unchanged: {}",
        ok.error());
  }
  if (auto ok = DeleteScreenPassword(layout); !ok) {
    return base::Fail(
        "could not delete the old screen password; the service was stopped and the config is "
        "unchanged: {}",
        ok.error());
  }
  Config next;
  if (*loaded) {
    next = **loaded;
  } else {
    next.Target = std::string(kDefaultTarget);
  }
  next.Server = *normal;
  next.DeviceID.clear();
  if (auto ok = SaveConfig(layout, next); !ok) {
    return base::Fail(
        "the old key is deleted but the new server could not be saved; run the command again: {}",
        ok.error());
  }
  result.changed = true;
  return result;
}

base::Result<bool> Unlink(const Layout& layout, std::string_view device_id,
                          std::span<const std::uint8_t> seed) {
  if (auto ok = layout.Check(); !ok) return base::Fail(ok.error());
  auto lock = ConfigLock::Take(layout);
  if (!lock) return base::Fail(lock.error());
  auto loaded = LoadConfig(layout);
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded || (*loaded)->DeviceID.empty()) return false;
  Config config = std::move(**loaded);

  bool same_link = config.DeviceID == device_id;
  if (same_link) {
    // A key that cannot be read counts as none; the loaded seed is wiped when it goes.
    if (auto key = LoadKey(layout); key) same_link = base::ConstantTimeEqual(key->Bytes(), seed);
  }
  if (!same_link) return base::Fail(ErrLinkedAgain);

  if (auto ok = DeleteKey(layout); !ok) {
    return base::Fail(
        base::Error("could not delete the key; the config is unchanged: " + ok.error().Message()));
  }
  if (auto ok = DeleteScreenPassword(layout); !ok) return base::Fail(ok.error());
  if (auto ok = DeleteAccount(layout); !ok) return base::Fail(ok.error());
  config.DeviceID.clear();
  if (auto ok = SaveConfig(layout, config); !ok) return base::Fail(ok.error());
  return true;
}

base::Result<void> DeleteAccount(const Layout& layout) { return layout.Remove(kAccountFileName); }

}  // namespace velmora::store
