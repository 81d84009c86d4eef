// The summary of the state folder that status, diagnose and the entry act on.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_write.h"
#include "internal/store/layout.h"

namespace velmora::store {

struct State {
  bool NotSetUp = false;
  std::string Server;        // configured, else the build's default, else empty
  std::string ServerSource;  // "set on this computer", "build default" or empty
  std::string Target;
  bool Linked = false;  // a device id, a key and a server are all there
  std::string DeviceID;
  std::string KeyFingerprint;
  bool Paused = false;
  bool Off = false;
  std::string Connection;  // the link state the service last wrote for this device id
  std::string LastError;   // the sentence of its cause
  std::string Problem;     // the text of the first failure met
  std::string NextStep;

  friend bool operator==(const State&, const State&) = default;
};

// Reads the whole folder; never fails: every problem becomes the summary's Problem.
State Inspect(const Layout& layout, std::string_view default_server);

// The summary's members, keys in their order, empty ones left out as specified, written into an
// object the caller has begun (status puts its own members before them).
void WriteStateMembers(json::Writer& writer, const State& state);
// The summary alone as one JSON object.
std::string StateJSON(const State& state, bool indent = false);

}  // namespace velmora::store
