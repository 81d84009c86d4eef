#include "internal/enrol/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/enrol/answer.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/netkind.h"
#include "internal/enrol/protocol.h"
#include "internal/enrol/version.h"
#include "internal/proxychoice/choice.h"
#include "internal/sign/authorization.h"
#include "internal/sign/ids.h"
#include "internal/store/address.h"

namespace velmora::enrol {

using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kHeaderLimit = 16384;
constexpr auto kDefaultTimeout = std::chrono::seconds(15);
constexpr auto kConnectTimeout = std::chrono::seconds(30);

// The cause of a failed call: the context's own when it has ended, so that callers tell a stop
// from a server that could not be reached.
Error Unreached(const base::Context& ctx, const Error& failure) {
  if (ctx.Done()) return *ctx.Cause();
  return TransientError::New({.Err = Error(std::string(cleanNetError(failure))),
                              .Status = 0,
                              .Certificate = IsCertificateError(failure),
                              .Kind = std::string(NetKind(failure))});
}

}  // namespace

Result<net::Dialer> NewTransport(std::optional<net::TlsSettings> tls,
                                 const std::optional<proxychoice::ProxyURL>& proxy,
                                 net::Resolver resolver) {
  net::DialerOptions options;
  options.tls = std::move(tls);
  options.proxy = proxychoice::For(proxy);
  options.resolver = std::move(resolver);
  options.attempt_timeout = kConnectTimeout;
  return net::Dialer::New(std::move(options));
}

std::string PinLoopback(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find("]:");
    if (close == std::string_view::npos) return std::string(address);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::string(address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::string(address);
  }
  std::string pinned = net::PinLoopback(host);
  if (pinned == host) return std::string(address);
  return pinned + ":" + std::string(port);
}

Result<Client> NewClient(std::string_view server, std::string_view version, std::string_view agent,
                         std::optional<net::TlsSettings> tls,
                         std::chrono::steady_clock::duration timeout,
                         const std::optional<proxychoice::ProxyURL>& proxy,
                         net::Resolver resolver) {
  auto written = store::NormalizeServer(server);
  if (!written) return Fail(written.error());
  if (*written != server) return Fail("the server address must be written as {}", *written);
  if (!ValidVersion(version)) {
    return Fail(
        Error("this build of the connector has no release version (MAJOR.MINOR.PATCH), so a "
              "server would refuse it; use a released build"));
  }
  auto dialer = NewTransport(std::move(tls), proxy, std::move(resolver));
  if (!dialer) return Fail(dialer.error());
  net::HttpClientOptions options;
  options.timeout = timeout > std::chrono::steady_clock::duration::zero()
                        ? timeout
                        : std::chrono::steady_clock::duration(kDefaultTimeout);
  options.header_limit = kHeaderLimit;
  options.body_limit = kBodyLimit;
  // A redirect or a server error is decided by its status alone.
  options.read_body = [](int status) { return (status < 300 || status > 399) && status < 500; };
  return Client(std::string(server), std::string(version), enrol::UserAgent(version, agent),
                net::HttpClient(std::move(*dialer), options));
}

Client::Client(std::string server, std::string version, std::string ua, net::HttpClient hc)
    : server_(std::move(server)),
      version_(std::move(version)),
      ua_(std::move(ua)),
      hc_(std::move(hc)) {}

Task<Result<Client::Answer>> Client::doWith(const base::Context& ctx, std::string method,
                                            std::string path, std::optional<std::string> body,
                                            std::string authorization) const {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = server_ + path;
  request.headers = {{std::string(kLinkProtocolHeader), std::to_string(kLinkProtocol)},
                     {"User-Agent", ua_},
                     {"Accept", "application/json"}};
  if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }

  auto response = co_await hc_.Do(ctx, std::move(request));
  if (!response) co_return Fail(Unreached(ctx, response.error()));
  const int status = response->status;
  if (status >= 300 && status <= 399) {
    co_return Fail(ProtocolError::New(
        fmt::format("a redirect (HTTP {}); redirects are never followed", status), true));
  }
  if (status >= 500) {
    co_return Fail(TransientError::New({.Err = base::Errorf("HTTP {}", status),
                                        .Status = status,
                                        .Certificate = false,
                                        .Kind = ""}));
  }
  if (response->body_error) {
    if (ctx.Done()) co_return Fail(*ctx.Cause());
    co_return Fail(TransientError::New(
        {.Err = Error("the answer was cut off"), .Status = 0, .Certificate = false, .Kind = ""}));
  }
  if (response->body_too_large) {
    co_return Fail(ProtocolError::New(fmt::format("an answer larger than {} bytes", kBodyLimit)));
  }
  const auto content_type = response->Header("Content-Type");
  if (!content_type || !IsJSONContentType(*content_type)) {
    co_return Fail(ProtocolError::New(fmt::format("an answer that is not JSON (HTTP {})", status)));
  }
  if (status == 426) {
    errorBody e;
    if (e.Decode(response->body) && e.error == "update_needed") co_return Fail(ErrUpdateNeeded);
    co_return Fail(ProtocolError::New("a 426 answer that is not link's"));
  }
  co_return Answer{status, std::move(response->body), response->date};
}

Task<Result<std::string>> Client::Nonce(const base::Context& ctx, std::string device_id) const {
  if (!sign::ValidDeviceID(device_id)) co_return Fail(Error("malformed device id"));
  auto answer = co_await doWith(ctx, "GET", fmt::format("{}?device={}", kNoncePath, device_id),
                                std::nullopt, "");
  if (!answer) co_return Fail(answer.error());
  if (answer->status != 200) co_return Fail(errorFrom(answer->status, answer->body));

  std::optional<std::string> nonce;
  std::optional<std::int64_t> expires_in;
  auto decoded =
      AnswerForm().Text("nonce", nonce).Int("expires_in", expires_in).DecodeStrict(answer->body);
  if (!decoded) co_return Fail(decoded.error());
  if (!nonce || !sign::ValidNonce(*nonce) || !expires_in || *expires_in < 1 || *expires_in > 60) {
    co_return Fail(ProtocolError::New("a nonce answer without a well-formed nonce and life"));
  }
  co_return std::move(*nonce);
}

Task<InfoDateResult> Client::InfoDate(const base::Context& ctx) const {
  auto answer = co_await doWith(ctx, "GET", std::string(kInfoPath), std::nullopt, "");
  if (!answer) co_return InfoDateResult{std::nullopt, Fail(answer.error())};
  InfoDateResult result{answer->date, {}};
  if (answer->status != 200) {
    result.Check = Fail(errorFrom(answer->status, answer->body));
    co_return result;
  }

  std::optional<std::vector<std::int64_t>> protocols;
  std::optional<std::string> min_connector;
  auto decoded = AnswerForm()
                     .IntList("protocols", protocols)
                     .Text("min_connector", min_connector)
                     .DecodeStrict(answer->body);
  if (!decoded) {
    result.Check = Fail(decoded.error());
  } else if (!protocols || protocols->empty() || protocols->size() > 16 || !min_connector ||
             !ValidVersion(*min_connector)) {
    result.Check = Fail(ProtocolError::New("an info answer without protocols or minimum version"));
  } else if (std::ranges::find(*protocols, kLinkProtocol) == protocols->end() ||
             semverLess(version_, *min_connector)) {
    result.Check = Fail(ErrUpdateNeeded);
  }
  co_return result;
}

Task<Result<void>> Client::Info(const base::Context& ctx) const {
  co_return (co_await InfoDate(ctx)).Check;
}

Task<Result<void>> Client::Unlink(const base::Context& ctx, std::string device_id,
                                  std::span<const std::uint8_t> seed) const {
  auto nonce = co_await Nonce(ctx, device_id);
  if (!nonce) co_return Fail(nonce.error());
  auto authorization = sign::Authorize(seed, sign::kPurposeUnlink, device_id, *nonce);
  if (!authorization) co_return Fail(authorization.error());
  // A POST without a body: no Content-Type, and the length says 0.
  auto answer =
      co_await doWith(ctx, "POST", std::string(kUnlinkPath), std::nullopt, *authorization);
  if (!answer) co_return Fail(answer.error());
  if (answer->status == 401) co_return Fail(ErrSignatureRefused);
  if (answer->status != 200) {
    co_return Fail(
        ProtocolError::New(fmt::format("an unexpected answer (HTTP {})", answer->status)));
  }
  std::optional<bool> removed;
  if (!AnswerForm().Bool("removed", removed).DecodeLenient(answer->body) || removed != true) {
    co_return Fail(ErrNotRemoved);
  }
  co_return Result<void>();
}

}  // namespace velmora::enrol
