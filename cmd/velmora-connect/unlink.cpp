#include "cmd/velmora-connect/unlink.h"

#include <ostream>

#include "cmd/velmora-connect/reach.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/proxychoice/proxy.h"
#include "internal/sign/ids.h"
#include "internal/store/commands.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/link_change.h"
#include "internal/store/secrets.h"
#include "internal/store/summary.h"
#include "internal/term/line.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::string_view kStillListed =
    "The computer may still be listed in the panel; check and remove it there.";

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

struct Options {
  bool yes = false;
  std::string device;
};

std::optional<Options> Parse(const Args& args) {
  Options options;
  bool has_device = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--yes" && !options.yes) {
      options.yes = true;
    } else if (args[i] == "--device" && !has_device && i + 1 < args.size() &&
               sign::ValidDeviceID(args[i + 1])) {
      options.device = args[++i];
      has_device = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The answer to the question; none when the stop context ended while it waited.
Task<std::optional<std::string>> Ask(const Context& ctx, const app& a, const std::string& host) {
  *a.out << "This computer will no longer be reachable from " << host
         << ", and its key is deleted. Continue? [y/N] " << std::flush;
  const term::LineReader reader(*a.in);
  auto reading = reader.line(ctx);
  auto line = co_await std::move(reading);
  if (ctx.Done()) co_return std::nullopt;
  // A read error or the end of input counts as what was read so far: nothing here.
  co_return line ? std::move(*line) : std::string();
}

}  // namespace

std::string hostOf(std::string_view server) {
  const auto parts = proxychoice::detail::ParseURL(server);
  if (!parts || !parts->has_authority || parts->host.empty()) return std::string(server);
  return parts->host + (parts->port ? ":" + *parts->port : std::string());
}

Task<std::string> tellServerUnlink(const Context& ctx, std::string server, std::string device_id,
                                   const std::optional<base::Secret>& seed, const app& a) {
  if (!seed) {
    co_return "This computer has no key, so the server could not be told. " +
        std::string(kStillListed);
  }
  auto proxy = store::LoadProxy(a.layout);
  if (!proxy) {
    co_return "The proxy setting cannot be read, so the server could not be told: " +
        proxy.error().Message() + " " + std::string(kStillListed);
  }
  auto client = enrol::NewClient(server, a.version, "windows/amd64", a.tls, a.requestTimeout,
                                 *proxy, a.lookupHost);
  if (!client) {
    co_return "This connector cannot talk to the server. " + std::string(kStillListed);
  }
  const Context bounded = ctx.WithTimeout(a.limits.unlink);
  auto telling = client->Unlink(bounded, std::move(device_id), seed->Bytes());
  const auto told = co_await std::move(telling);
  bounded.Cancel();
  client->CloseIdle();
  if (told) co_return std::string();
  if (base::Is(told.error(), enrol::ErrSignatureRefused)) {
    co_return std::string(
        "The server did not accept this computer's key. The computer is still listed in the "
        "panel; remove it there.");
  }
  co_return "No clear answer came from the server. " + std::string(kStillListed);
}

namespace {

int Failed(const app& a, std::string_view text) {
  *a.errOut << "error: " << text << "\n" << std::flush;
  return 1;
}

// Steps after the service's stop: the server told, then the link forgotten here. Gives the exit
// code; the caller starts the service again.
Task<int> Forget(const Context& ctx, const app& a, const store::State& state,
                 const std::string& wanted) {
  const auto config = store::LoadConfig(a.layout);
  if (!config) co_return Failed(a, config.error().Message());
  if (!*config || (*config)->DeviceID.empty()) {
    *a.out << "This computer is not linked. Nothing changed.\n" << std::flush;
    co_return 0;
  }
  const std::string device = (*config)->DeviceID;
  if (device != wanted) co_return Failed(a, "this computer was linked again; nothing was changed.");

  std::optional<base::Secret> seed;
  if (auto key = store::LoadKey(a.layout)) seed = std::move(*key);

  auto telling = tellServerUnlink(ctx, state.Server, device, seed, a);
  const std::string message = co_await std::move(telling);
  if (ctx.Done()) {
    co_return Failed(
        a,
        "interrupted; nothing was changed on this computer. If the server removed it meanwhile, "
        "the computer forgets its key by itself.");
  }
  const std::span<const std::uint8_t> seed_bytes =
      seed ? seed->Bytes() : std::span<const std::uint8_t>();
  const auto forgot = store::Unlink(a.layout, device, seed_bytes);
  if (!forgot) {
    if (base::Is(forgot.error(), store::ErrLinkedAgain)) {
      co_return Failed(
          a,
          "this computer was linked again while it was being unlinked. The new link was kept; "
          "nothing was changed here.");
    }
    co_return Failed(a, forgot.error().Message());
  }
  *a.out << "Unlinked. The key of this computer was deleted; it does not connect to "
         << hostOf(state.Server) << " any more.\n";
  if (!message.empty()) {
    *a.out << message << "\n" << std::flush;
    co_return 9;
  }
  *a.out << "It was also removed from the panel.\n" << std::flush;
  co_return 0;
}

}  // namespace

Task<int> unlink(Args args, app a, Context ctx) {
  const auto options = Parse(args);
  if (!options) {
    *a.errOut << "usage: " << store::Cmd("unlink [--yes] [--device ID]") << "\n" << std::flush;
    co_return 2;
  }
  if (!a.isRoot) {
    *a.errOut << "error: unlinking this computer needs administrator rights. Open a terminal as "
                 "administrator and run: velmora-connect unlink\n"
              << std::flush;
    co_return 1;
  }
  const store::State state = store::Inspect(a.layout, a.def);
  if (!state.Problem.empty()) {
    *a.errOut << "error: " << state.Problem << "\n" << std::flush;
    co_return 1;
  }
  if (state.NotSetUp || state.DeviceID.empty()) {
    *a.out << "This computer is not linked. Nothing changed.\n" << std::flush;
    co_return 0;
  }
  const std::string host = hostOf(state.Server);
  if (!options->yes) {
    if (!a.stdinIsTerminal || !a.stdinIsTerminal() || a.in == nullptr) {
      *a.errOut << "error: there is no terminal to ask on. To unlink without the question, run: "
                << store::Cmd("unlink --yes") << "\n"
                << std::flush;
      co_return 2;
    }
    auto asking = Ask(ctx, a, host);
    const auto answer = co_await std::move(asking);
    if (!answer) {
      // Ctrl-C at the question: nothing was touched yet.
      *a.out << "\nNothing changed.\n" << std::flush;
      co_return 1;
    }
    const std::string word = Lower(Trim(*answer));
    if (word != "y" && word != "yes") {
      *a.out << "Nothing changed.\n" << std::flush;
      co_return 3;
    }
  }
  const std::string wanted = options->device.empty() ? state.DeviceID : options->device;

  if (a.stopService) {
    auto stopping = offThread<base::Result<void>>(a.stopService);
    if (auto stopped = co_await std::move(stopping); !stopped) {
      *a.errOut << "error: could not stop the service; nothing was changed: "
                << stopped.error().Message() << "\n"
                << std::flush;
      co_return 1;
    }
  }
  // From here on the service is started again whatever happens.
  auto forgetting = Forget(ctx, a, state, wanted);
  int code = co_await std::move(forgetting);
  if (a.startService) {
    auto starting = offThread<base::Result<void>>(a.startService);
    if (auto started = co_await std::move(starting); !started) {
      *a.errOut << "note: the service did not start again (" << started.error().Message()
                << "). Start it with: sc.exe start velmora-connect (in a terminal opened as "
                   "administrator)\n"
                << std::flush;
      if (code == 0 || code == 9) code = 10;
    }
  }
  co_return code;
}

}  // namespace velmora::connect
