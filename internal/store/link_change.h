// The two operations that change what the computer is linked to: moving it to another server,
// and forgetting the link after the server was told. Both delete the key before they change
// config.json, so an interruption never leaves a key for a link the settings no longer name.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/layout.h"

namespace velmora::store {

inline const base::Error ErrLinkedAgain(
    "this computer was linked again meanwhile; nothing was changed");

// Stops the connector service; empty when it is not installed.
using StopFunc = std::function<base::Result<void>()>;

struct ServerChange {
  std::string server;    // the written form
  bool changed = false;  // the server changed and the old key and screen password are gone
  bool had_key = false;  // a device.key existed just before it was deleted
};

// Both hold the config.json lock (config_lock.h) from their read to their write.
//
// Moves the computer to server. Nothing is stopped or deleted when the server stays the same
// (without config.json: equals default_server) and no key or screen password lies about.
base::Result<ServerChange> SetServer(const Layout& layout, std::string_view server,
                                     const StopFunc& stop, std::string_view default_server);

// Forgets the link to device_id if it is still the one here: config.json names it and the key
// here is the seed the server was told with (or there is none). False when nothing was linked;
// ErrLinkedAgain, with nothing changed, when the computer was linked anew meanwhile.
base::Result<bool> Unlink(const Layout& layout, std::string_view device_id,
                          std::span<const std::uint8_t> seed);

// Removes account.json; a missing file is no error.
base::Result<void> DeleteAccount(const Layout& layout);

}  // namespace velmora::store
