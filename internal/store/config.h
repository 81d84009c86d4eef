// The settings in config.json and the run state in state.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/layout.h"

namespace velmora::store {

struct Config {
  std::string Server;    // in its written form
  std::string Target;    // host:port in its written form
  std::string DeviceID;  // empty when not linked
  bool Paused = false;
  bool Off = false;
  std::string Screen;  // the screen method chosen by hand; empty when none

  friend bool operator==(const Config&, const Config&) = default;
};

// The last link state the running service reported.
struct RunState {
  std::string Link;        // one of kLinkStates
  std::string DeviceID;    // the device id the link ran for
  std::string LastError;   // a cause word, not its sentence
  std::int64_t Since = 0;  // Unix seconds

  friend bool operator==(const RunState&, const RunState&) = default;
};

// The parse and checks of config.json's bytes.
base::Result<Config> ParseConfig(std::string_view bytes);
// The bytes SaveConfig writes: keys in their order, two-space indent, a final newline.
std::string EncodeConfig(const Config& config);

// None when there is no config.json.
base::Result<std::optional<Config>> LoadConfig(const Layout& layout);
// Writes only what ParseConfig reads back unchanged; a failure leaves the old file.
base::Result<void> SaveConfig(const Layout& layout, const Config& config);

// "unknown link state", "bad device id" or "unknown cause".
base::Result<void> CheckRunState(const RunState& state);
// One compact object and a newline.
std::string EncodeRunState(const RunState& state);
// None when there is no state.json; "state.json is damaged" for one that breaks the rules.
base::Result<std::optional<RunState>> LoadRunState(const Layout& layout);
base::Result<void> SaveRunState(const Layout& layout, const RunState& state);

}  // namespace velmora::store
