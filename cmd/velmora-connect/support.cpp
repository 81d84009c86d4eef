#include "cmd/velmora-connect/support.h"

#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/enrol/answer.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/netkind.h"
#include "internal/enrol/text.h"
#include "internal/enrol/version.h"
#include "internal/net/http_client.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::size_t kAnswerLimit = 4096;

std::string Body(const std::string& device_id, const std::vector<CheckStep>& steps,
                 const std::string& system, const std::string& version) {
  // Members in sorted key order.
  json::Writer w = jsonWriter();
  w.BeginObject();
  if (!device_id.empty()) w.Key("device_id").String(device_id);
  w.Key("steps").BeginArray();
  for (const CheckStep& step : steps) writeStep(w, step);
  w.EndArray().Key("system").String(system).Key("version").String(version).EndObject();
  const auto text = w.Finish();
  return text ? *text : std::string();
}

// The ref member of the answer; empty when the body does not decode or has none.
std::string RefOf(std::string_view body) {
  std::optional<std::string> ref;
  if (!enrol::AnswerForm().Text("ref", ref).DecodeLenient(body) || !ref) return "";
  return *ref;
}

}  // namespace

Task<supportAnswer> postSupport(const Context& ctx, std::string server,
                                std::optional<proxychoice::ProxyURL> proxy, std::string device_id,
                                const app& a, std::vector<CheckStep> steps) {
  if (server.empty()) co_return supportAnswer{"", "No server is set on this computer."};
  const std::string system = enrol::CleanLocal(a.osName ? a.osName() : std::string(), "unknown");
  auto dialer = enrol::NewTransport(a.tls, proxy, a.lookupHost);
  if (!dialer) co_return supportAnswer{"", "The server address cannot be used."};
  net::HttpClientOptions options;
  options.timeout = a.limits.reach;
  options.body_limit = kAnswerLimit;
  const net::HttpClient client(std::move(*dialer), options);

  while (server.ends_with('/')) server.pop_back();
  net::HttpRequest request;
  request.method = "POST";
  request.url = server + "/api/device/support";
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", enrol::UserAgent(a.version, "")}};
  request.body = Body(device_id, steps, system, a.version);
  if (!proxychoice::detail::ParseURL(request.url)) {
    co_return supportAnswer{"", "The server address cannot be used."};
  }

  auto sending = client.Do(ctx, std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    const base::Error& failure = response.error();
    const base::Error wrapped =
        enrol::TransientError::New({.Err = failure,
                                    .Status = 0,
                                    .Certificate = enrol::IsCertificateError(failure),
                                    .Kind = std::string(enrol::NetKind(failure))});
    co_return supportAnswer{
        "", "Support could not be reached. " + reachText(wrapped, proxy.has_value())};
  }
  co_return answerOf(response->status, response->body,
                     response->body_too_large || response->body_error.has_value());
}

supportAnswer answerOf(int status, std::string_view body, bool cut) {
  // A body cut at the cap or cut off does not decode, so it leaves ref empty.
  const std::string ref = cut ? std::string() : RefOf(body);
  if (status == 200 && ref.size() >= 7 && ref.size() <= 9 && ref.starts_with("VL-") &&
      enrol::CheckText("ref", ref)) {
    return supportAnswer{ref, ""};
  }
  if (status == 429) {
    return supportAnswer{"", "Too many reports from this network. Try again in an hour."};
  }
  return supportAnswer{"", "Support did not take the report. Try again later."};
}

std::string supportJSON(const supportAnswer& answer) {
  json::Writer w = jsonWriter();
  w.BeginObject();
  if (!answer.ref.empty()) {
    w.Key("ref").String(answer.ref);
  } else {
    w.Key("error").String(answer.error);
  }
  w.EndObject();
  const auto text = w.Finish();
  return (text ? *text : std::string("{}")) + "\n";
}

Task<int> supportSend(Args args, app a, Context ctx) {
  if (args.size() != 2 || args[0] != "send" || args[1] != "--json") {
    *a.errOut << "usage: velmora-connect support send --json\n" << std::flush;
    co_return 2;
  }
  auto checking = networkCheck(ctx, a);
  checkResult result = co_await std::move(checking);
  auto posting = postSupport(ctx, a.def, std::nullopt, "", a, std::move(result.Steps));
  const supportAnswer answer = co_await std::move(posting);
  *a.out << supportJSON(answer) << std::flush;
  co_return answer.ref.empty() ? 1 : 0;
}

}  // namespace velmora::connect
