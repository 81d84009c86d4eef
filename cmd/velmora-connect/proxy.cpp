#include "cmd/velmora-connect/proxy.h"

#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/proxychoice/proxy.h"
#include "internal/store/secrets.h"
#include "internal/term/line.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  velmora-connect proxy show\n"
    "  velmora-connect proxy set <http|https|socks5|socks5h://[user@]host:port> "
    "[--password-stdin]\n"
    "  velmora-connect proxy clear\n"
    "  velmora-connect proxy test <url> [--password-stdin] [--json]\n";
constexpr std::string_view kTestUsage =
    "usage: velmora-connect proxy test <http|https|socks5|socks5h://[user@]host:port> "
    "[--password-stdin] [--json]\n";
constexpr std::string_view kNotAdmin = "error: changing the proxy needs administrator rights. ";

int Failed(const app& a, std::string_view text) {
  *a.errOut << "error: " << text << "\n" << std::flush;
  return 1;
}

int Show(const app& a) {
  const auto stored = store::LoadProxy(a.layout);
  if (!stored) return Failed(a, stored.error().Message());
  *a.out << "proxy: "
         << (*stored ? proxychoice::ShowProxy(*stored) + " (set with proxy set)"
                     : std::string("none set (the environment's HTTPS_PROXY or ALL_PROXY is "
                                   "used if the service has one)"))
         << "\n"
         << std::flush;
  return 0;
}

// Stores the address (none: deletes it) and restarts the service.
Task<int> Change(std::optional<proxychoice::ProxyURL> address, const app& a) {
  if (!a.isRoot) {
    *a.errOut << kNotAdmin << runAsAdmin("proxy clear") << "\n" << std::flush;
    co_return 1;
  }
  const auto changed =
      address ? store::SaveProxy(a.layout, address->Text().View()) : store::DeleteProxy(a.layout);
  if (!changed) co_return Failed(a, changed.error().Message());
  const auto stored = store::LoadProxy(a.layout);
  if (!stored) co_return Failed(a, stored.error().Message());
  if (*stored) {
    *a.out << "Proxy set to " << proxychoice::ShowProxy(*stored) << ".\n";
  } else {
    *a.out << "No proxy is set: the connector connects to the server directly.\n";
  }
  bool restarted = false;
  if (a.startService) {
    auto starting = offThread<base::Result<void>>(a.startService);
    restarted = (co_await std::move(starting)).has_value();
  }
  *a.out << (restarted ? "The service was started again to use it.\n"
                       : "The service uses it when it starts next.\n")
         << std::flush;
  co_return 0;
}

Task<int> Set(const Context& ctx, std::string text, bool from_stdin, const app& a) {
  if (!a.isRoot) {
    *a.errOut << kNotAdmin << runAsAdmin("proxy set <address>") << "\n" << std::flush;
    co_return 1;
  }
  const auto address = proxychoice::NormalizeProxy(text);
  if (!address) co_return Failed(a, address.error().Message());
  const proxychoice::UserInfo login = proxychoice::UserInfoOf(*address);
  if (login.password) {
    co_return Failed(
        a,
        "do not write the proxy's password in the command: it stays in the shell history and "
        "other users can see it in the process list. Write user@host:port and type the password "
        "when asked, or give it on stdin with --password-stdin.");
  }
  if (!login.user) {
    if (from_stdin)
      co_return Failed(a, "--password-stdin needs a user in the address: user@host:port");
    auto changing = Change(address->Clone(), a);
    co_return co_await std::move(changing);
  }
  const bool console = a.stdinIsTerminal && a.stdinIsTerminal();
  if (from_stdin && console) {
    co_return Failed(
        a,
        "--password-stdin reads a password sent to the program, but here you would type it with "
        "the typing shown. Run the command again without --password-stdin: it then asks for the "
        "password with the typing hidden.");
  }
  const bool ask = !from_stdin && console;
  if ((!from_stdin && !ask) || a.in == nullptr) {
    co_return Failed(
        a,
        "there is no terminal to ask the proxy's password: give it on stdin with --password-stdin");
  }
  // What was typed before the prompt must not become the password.
  if (ask && a.flushInput) (void)a.flushInput();
  const term::LineReader reader(*a.in);
  auto reading =
      term::readSecret(ctx, reader, ask, ask ? "Proxy password: " : "", *a.out, a.echoOff);
  auto password = co_await std::move(reading);
  if (password && password->Size() == 0) password = base::Fail(base::Error("it is empty"));
  if (!password) {
    co_return Failed(a, "the proxy's password could not be read: " + password.error().Message());
  }
  const auto with = proxychoice::WithPassword(*address, password->View());
  if (!with) co_return Failed(a, proxychoice::ErrProxyNotValid.Message());
  auto changing = Change(with->Clone(), a);
  co_return co_await std::move(changing);
}

// The test's one output: text, or JSON with ok and (when not reached) text.
int Out(const app& a, bool as_json, bool reached, std::string_view sentence, int code) {
  if (as_json) {
    json::Writer w = jsonWriter();
    w.BeginObject().Key("ok").Bool(reached);
    if (!reached) w.Key("text").String(sentence);
    w.EndObject();
    (void)writeJSONTo(*a.out, w);
  } else {
    *a.out << (reached ? std::string_view("Reached velmora through the proxy.") : sentence) << "\n"
           << std::flush;
  }
  return code;
}

Task<int> Test(const Context& ctx, Args args, const app& a) {
  bool from_stdin = false;
  bool as_json = false;
  std::optional<std::string> text;
  for (const std::string& arg : args) {
    if (arg == "--password-stdin") {
      from_stdin = true;
    } else if (arg == "--json") {
      as_json = true;
    } else if (arg.starts_with("-") || text) {
      *a.errOut << kTestUsage << std::flush;
      co_return 2;
    } else if (!arg.empty()) {
      text = arg;
    }
  }
  if (!text) {
    *a.errOut << kTestUsage << std::flush;
    co_return 2;
  }
  auto address = proxychoice::NormalizeProxy(*text);
  if (!address) {
    co_return Out(a, as_json, false, "This is not a proxy address. Write it as http://host:port.",
                  2);
  }
  const proxychoice::UserInfo login = proxychoice::UserInfoOf(*address);
  if (login.password) {
    co_return Out(a, as_json, false,
                  "Do not write the password in the address: give it on standard input with "
                  "--password-stdin.",
                  2);
  }
  if (from_stdin) {
    if (!login.user) {
      co_return Out(a, as_json, false,
                    "--password-stdin needs a user in the address: user@host:port.", 2);
    }
    if ((a.stdinIsTerminal && a.stdinIsTerminal()) || a.in == nullptr) {
      co_return Out(a, as_json, false,
                    "--password-stdin reads a password sent to the program, not typed here.", 2);
    }
    const term::LineReader reader(*a.in);
    auto reading = reader.line(ctx);
    auto line = co_await std::move(reading);
    std::optional<proxychoice::ProxyURL> with;
    if (line && !line->empty()) {
      const base::Secret password = base::Secret::Take(*line);
      with = proxychoice::WithPassword(*address, password.View());
    }
    if (!with) co_return Out(a, as_json, false, "The proxy's password could not be read.", 2);
    address = with->Clone();
  }
  const std::string& server = a.def;
  if (server.empty()) co_return Out(a, as_json, false, "No server is set on this computer.", 0);
  const auto parts = proxychoice::detail::ParseURL(server);
  if (parts && parts->scheme == "http") {
    co_return Out(a, as_json, false,
                  "This computer's server is on this computer; no proxy is used for it.", 0);
  }
  auto reaching = reachServer(ctx, server, address->Clone(), a);
  auto [reached, sentence] = co_await std::move(reaching);
  co_return Out(a, as_json, reached, sentence, 0);
}

}  // namespace

Task<int> proxy(Args args, app a, Context ctx) {
  if (!args.empty() && args[0] == "test") {
    auto testing = Test(ctx, Args(args.begin() + 1, args.end()), a);
    co_return co_await std::move(testing);
  }
  if (args.size() == 1 && args[0] == "show") co_return Show(a);
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--password-stdin")) &&
      args[0] == "set") {
    auto setting = Set(ctx, args[1], args.size() == 3, a);
    co_return co_await std::move(setting);
  }
  if (args.size() == 1 && args[0] == "clear") {
    auto clearing = Change(std::nullopt, a);
    co_return co_await std::move(clearing);
  }
  *a.errOut << kUsage << std::flush;
  co_return 2;
}

}  // namespace velmora::connect
