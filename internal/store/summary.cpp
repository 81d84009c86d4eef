#include "internal/store/summary.h"

#include "internal/base/json_write.h"
#include "internal/sign/key.h"
#include "internal/store/address.h"
#include "internal/store/causes.h"
#include "internal/store/commands.h"
#include "internal/store/config.h"
#include "internal/store/key.h"

namespace velmora::store {
namespace {

constexpr std::string_view kFixThenRetry = "Fix the problem above, then run the command again.";
constexpr std::string_view kJoinHint = "join XXX-XXX-XXX";

State Stop(State s, const base::Error& err) {
  s.Problem = err.Message();
  s.NextStep = std::string(kFixThenRetry);
  return s;
}

std::string NextStep(const State& s) {
  if (s.Connection == kLinkRevoked && !s.Linked) {
    return "This computer was removed from " + s.Server +
           " and its key was deleted. To link it again, get a new code in the panel (Add my "
           "computer), then run: " +
           Cmd(kJoinHint);
  }
  if (s.Server.empty()) {
    return "This build has no default server. Run: " + Cmd("server set https://your.server");
  }
  if (s.Linked) return "Linked to " + s.Server + ". Nothing to do.";
  return "Not linked to " + s.Server +
         " yet. Get a code in the panel (Add my computer), then run: " + Cmd(kJoinHint);
}

// The key's fingerprint; empty for none.
base::Result<std::string> KeyFingerprint(const Layout& layout) {
  auto seed = LoadKey(layout);  // wiped when it goes
  if (!seed) {
    if (base::Is(seed.error(), ErrNoKey)) return std::string();
    return base::Fail(seed.error());
  }
  auto public_key = sign::PublicKeyFromSeed(seed->Bytes());
  if (!public_key) return base::Fail(public_key.error());
  return sign::Fingerprint(*public_key);
}

}  // namespace

State Inspect(const Layout& layout, std::string_view default_server) {
  State s;
  s.Target = std::string(kDefaultTarget);
  if (!default_server.empty()) {
    s.Server = std::string(default_server);
    s.ServerSource = "build default";
  }
  if (auto ok = layout.Check(); !ok) {
    if (base::Is(ok.error(), ErrNotSetUp)) {
      s.NotSetUp = true;
      s.NextStep = "Run: " + Cmd("install");
      return s;
    }
    return Stop(std::move(s), ok.error());
  }
  auto config = LoadConfig(layout);
  if (!config) return Stop(std::move(s), config.error());
  if (*config) {
    const Config& c = **config;
    s.Server = c.Server;
    s.ServerSource = "set on this computer";
    s.Target = c.Target;
    s.DeviceID = c.DeviceID;
    s.Paused = c.Paused;
    s.Off = c.Off;
  }
  // A damaged or foreign run state is no problem: it only leaves the connection unknown.
  if (auto run = LoadRunState(layout);
      run && *run && !(*run)->DeviceID.empty() && (*run)->DeviceID == s.DeviceID) {
    s.Connection = (*run)->Link;
    if (!(*run)->LastError.empty()) s.LastError = CauseSentence((*run)->LastError);
  }
  auto fingerprint = KeyFingerprint(layout);
  if (!fingerprint) return Stop(std::move(s), fingerprint.error());
  s.KeyFingerprint = std::move(*fingerprint);
  s.Linked = !s.DeviceID.empty() && !s.KeyFingerprint.empty() && !s.Server.empty();
  s.NextStep = NextStep(s);
  return s;
}

void WriteStateMembers(json::Writer& w, const State& s) {
  w.Key("not_set_up")
      .Bool(s.NotSetUp)
      .Key("server")
      .String(s.Server)
      .Key("server_source")
      .String(s.ServerSource)
      .Key("target")
      .String(s.Target)
      .Key("linked")
      .Bool(s.Linked);
  if (!s.DeviceID.empty()) w.Key("device_id").String(s.DeviceID);
  if (!s.KeyFingerprint.empty()) w.Key("key_fingerprint").String(s.KeyFingerprint);
  w.Key("paused").Bool(s.Paused);
  if (s.Off) w.Key("off").Bool(true);
  if (!s.Connection.empty()) w.Key("connection").String(s.Connection);
  if (!s.LastError.empty()) w.Key("last_error").String(s.LastError);
  if (!s.Problem.empty()) w.Key("problem").String(s.Problem);
  w.Key("next_step").String(s.NextStep);
}

std::string StateJSON(const State& s, bool indent) {
  json::Writer w({.indent = indent});
  w.BeginObject();
  WriteStateMembers(w, s);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string();
}

}  // namespace velmora::store
