#include "cmd/velmora-connect/check.h"

#include <fmt/format.h>

#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/proxychoice/choice.h"
#include "internal/proxychoice/ipaddr.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::string_view kNoServer = "No server is set on this computer.";

// The proxy the environment gives for the server; none for no server, a server that does not
// parse, or a choice that fails.
std::optional<proxychoice::ProxyURL> ProxyFor(std::string_view server) {
  if (server.empty() || !proxychoice::detail::ParseURL(server)) return std::nullopt;
  const auto chosen = proxychoice::For(nullptr)(server);
  if (!chosen || !*chosen) return std::nullopt;
  return (*chosen)->Clone();
}

Task<CheckStep> Dns(const Context& ctx, const app& a, std::string_view server,
                    const std::optional<proxychoice::ProxyURL>& proxy) {
  if (server.empty()) co_return CheckStep{"dns", false, std::string(kNoServer)};
  std::string name = proxy ? proxy->Host() : hostOfURL(server);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (proxychoice::ParseIP(name) || name == "localhost") {
    co_return CheckStep{"dns", true, "The address " + name + " needs no name lookup."};
  }
  const Context bounded = ctx.WithTimeout(a.limits.dns);
  base::Result<std::vector<std::string>> found = base::Fail(base::Error("no name look-up"));
  if (!name.empty() && a.lookupHost) {
    auto looking = a.lookupHost(bounded, name);
    found = co_await std::move(looking);
  }
  bounded.Cancel();
  if (!found || found->empty()) {
    co_return CheckStep{"dns", false,
                        "The name " + name +
                            " cannot be found. The network's name service may be blocked or down."};
  }
  co_return CheckStep{"dns", true, "The name " + name + " is found."};
}

}  // namespace

void writeStep(json::Writer& w, const CheckStep& step) {
  w.BeginObject().Key("id").String(step.ID).Key("ok").Bool(step.OK).Key("text").String(step.Text);
  w.EndObject();
}

Task<checkResult> networkCheck(const Context& ctx, const app& a) {
  const std::string server = a.def;
  const std::optional<proxychoice::ProxyURL> proxy = ProxyFor(server);
  const std::string shown = proxychoice::ShowProxy(proxy);
  checkResult result{a.version, {}};
  auto step = [&result](std::string id, bool ok, std::string text) {
    result.Steps.push_back(CheckStep{std::move(id), ok, std::move(text)});
  };

  auto asking = a.internetOK ? a.internetOK(ctx) : internetAnswers(ctx, a);
  const bool online = co_await std::move(asking);
  if (online) {
    step("internet", true, "This computer is online.");
  } else if (proxy) {
    step("internet", true, "This network reaches the internet only through the proxy.");
  } else if (!(a.addresses ? a.addresses() : localAddresses(a)).empty()) {
    step("internet", false, "This computer has a network, but the internet does not answer.");
  } else {
    step("internet", false, "This computer has no network connection. Connect it to a network.");
  }

  auto looking = Dns(ctx, a, server, proxy);
  result.Steps.push_back(co_await std::move(looking));

  bool reached = false;
  if (server.empty()) {
    step("reach", false, std::string(kNoServer));
  } else {
    auto reaching = reachServer(ctx, server, std::nullopt, a);
    auto [ok, sentence] = co_await std::move(reaching);
    reached = ok;
    step("reach", ok, std::move(sentence));
  }

  if (!proxy) {
    step("proxy", true, "None set.");
  } else if (reached) {
    step("proxy", true, "Uses " + shown + ".");
  } else {
    const std::string address = proxyAddr(*proxy);
    const std::size_t colon = address.rfind(':');
    const Context bounded = ctx.WithTimeout(a.limits.proxy);
    auto dialling =
        dialOnce(bounded, address.substr(0, colon), address.substr(colon + 1), a.lookupHost);
    const auto dialled = co_await std::move(dialling);
    bounded.Cancel();
    if (dialled) {
      step("proxy", true, "The proxy " + shown + " accepts connections.");
    } else {
      step("proxy", false,
           "The proxy " + shown + " does not accept connections. Check its address and port.");
    }
  }
  co_return result;
}

Task<int> check(Args args, app a, Context ctx) {
  const bool as_json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !as_json) {
    *a.errOut << "usage: velmora-connect check [--json]\n" << std::flush;
    co_return 2;
  }
  auto checking = networkCheck(ctx, a);
  const checkResult result = co_await std::move(checking);
  if (as_json) {
    json::Writer w = jsonWriter();
    w.BeginObject().Key("version").String(result.Version).Key("steps").BeginArray();
    for (const CheckStep& s : result.Steps) writeStep(w, s);
    w.EndArray().EndObject();
    (void)writeJSONTo(*a.out, w);
  } else {
    for (const CheckStep& s : result.Steps) {
      *a.out << fmt::format("{} {:<9} {}\n", s.OK ? "OK  " : "FAIL", s.ID, s.Text);
    }
    *a.out << std::flush;
  }
  co_return 0;
}

}  // namespace velmora::connect
