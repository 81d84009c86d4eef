// The way from this computer to the server, step by step, so that the first failure names the
// real cause: the name, a TCP connection, the certificate, an answer of the link API and the
// clock against the server's.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "cmd/velmora-connect/diagnose.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/base/async.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/netkind.h"
#include "internal/enrol/version.h"
#include "internal/net/failure.h"
#include "internal/proxychoice/choice.h"
#include "internal/proxychoice/ipaddr.h"
#include "internal/store/commands.h"
#include "internal/store/secrets.h"

namespace velmora::connect {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;
using namespace std::chrono_literals;

namespace {

// Each network step's bound.
constexpr auto kStepLimit = 10s;
// The most the clocks may differ.
constexpr std::chrono::seconds kSkewLimit{120};

constexpr std::string_view kSetServer =
    "Set the server: run the installer again and fill in Server, or: velmora-connect server set "
    "https://your.server (as administrator).";
constexpr std::string_view kCertificateNext =
    "Check this computer's date and time and the server address; if it is your own server, fix "
    "its certificate.";
constexpr std::string_view kNotLinkServer =
    "Check the server address (velmora-connect server show): it does not answer as an velmora "
    "server.";
constexpr std::string_view kUpdate = "Install the newest connector from the panel.";

std::string ProxyHint() {
  return "Check the proxy (" + store::Cmd("proxy show") +
         ") and that it runs and lets this computer through; to connect directly: " +
         store::Cmd("proxy clear");
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopbackIP(std::string_view host) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

bool NeedsNoLookup(std::string_view host) {
  return host == "localhost" || proxychoice::ParseIP(host).has_value();
}

// A TLS 1.2 or newer handshake over a new connection, the certificate verified for name with
// the system's trust (or the record's), closed at once.
Task<Result<void>> Handshake(const Context& ctx, const std::string& host, std::uint16_t port,
                             const std::string& name, const app& a) {
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (a.tls && !a.tls->trusted_pem.empty()) {
    tls.add_certificate_authority(asio::buffer(a.tls->trusted_pem), ec);
  } else {
    tls.set_default_verify_paths(ec);
  }
  if (ec) co_return Fail("read the trusted certificates: {}", ec.message());

  auto connecting = connectTCP(ctx, host, port, a.lookupHost);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return Fail(socket.error());
  ssl::stream<tcp::socket> stream(std::move(*socket), tls);
  SSL* const handle = stream.native_handle();
  if (const auto ip = asio::ip::make_address(name, ec); !ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), ip.to_string().c_str());
  } else {
    SSL_set_tlsext_host_name(handle, name.c_str());
    SSL_set1_host(handle, name.c_str());
  }
  auto handshake =
      stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  auto done = co_await base::Until(ctx, std::move(handshake));
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
  if (!done) co_return Fail(done.error());
  const auto [failure] = *done;
  if (!failure) co_return Result<void>();
  if (const long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
    co_return Fail(net::MakeFailure(net::FailureKind::kCertificate,
                                    fmt::format("the certificate is not valid for {}: {}", name,
                                                X509_verify_cert_error_string(verify))));
  }
  co_return Fail(net::MakeFailure(failureKind(failure), "TLS: " + failure.message()));
}

// The rest of the five checks, skipped for one reason.
void SkipFrom(diagReport& report, std::string_view first, std::string_view reason) {
  constexpr std::string_view kSteps[] = {"dns", "tcp", "tls", "server", "clock"};
  bool on = false;
  for (const std::string_view step : kSteps) {
    on = on || step == first;
    if (on) report.skip(std::string(step), reason);
  }
}

}  // namespace

std::string formatDuration(std::chrono::seconds duration) {
  const auto total = duration.count();
  const auto hours = total / 3600;
  const auto minutes = total % 3600 / 60;
  const auto seconds = total % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::string serverFailure(const Error& err) {
  if (const auto* protocol = base::As<enrol::ProtocolError>(err);
      protocol != nullptr && protocol->Redirect) {
    return "it answered with a redirect (never followed)";
  }
  if (const auto* transient = base::As<enrol::TransientError>(err); transient != nullptr) {
    if (transient->Status > 0) return fmt::format("it answered HTTP {}", transient->Status);
    return "no usable answer: " + transient->Err.Message();
  }
  return "its answer is not the link protocol's";
}

Task<void> diagnoseServer(const Context& ctx, diagReport& report, std::string server,
                          const app& a) {
  // Step 1, the address.
  if (server.empty()) {
    report.fail("dns", "no server is set and this build has none", std::string(kSetServer));
    SkipFrom(report, "tcp", "no server");
    co_return;
  }
  const auto parts = proxychoice::detail::ParseURL(server);
  if (!parts || !parts->has_authority || parts->host.empty()) {
    report.fail("dns", "the server address cannot be read", std::string(kSetServer));
    SkipFrom(report, "tcp", "no server");
    co_return;
  }
  const std::string scheme = Lower(parts->scheme);
  const std::string host = unbracket(parts->host);
  if (scheme != "https" && Lower(host) != "localhost" && !IsLoopbackIP(host)) {
    report.fail("dns", "plain http to a host that is not this computer is never used",
                std::string(kSetServer));
    SkipFrom(report, "tcp", "the address is refused");
    co_return;
  }
  std::string port = parts->port.value_or("");
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  auto reading = offThread<Result<std::optional<proxychoice::ProxyURL>>>(
      [&a] { return store::LoadProxy(a.layout); });
  auto stored = co_await std::move(reading);
  if (!stored) {
    report.fail("dns", stored.error().Message(), ProxyHint());
    SkipFrom(report, "tcp", "the proxy setting cannot be read");
    co_return;
  }

  // Step 2, the proxy: the way to it is tested instead of the way to the server.
  std::optional<proxychoice::ProxyURL> proxy;
  if (auto chosen = proxychoice::For(*stored)(server); chosen && *chosen) {
    proxy = (*chosen)->Clone();
  }
  std::string dialHost = host;
  std::string dialPort = port;
  std::string prefix;
  if (proxy) {
    report.Proxy = proxychoice::ShowProxy(proxy);
    dialHost = unbracket(proxy->Host());
    dialPort = proxy->Port().value_or("");
    if (dialPort.empty()) {
      const std::string& s = proxy->Scheme();
      dialPort = s == "http" ? "80" : s == "https" ? "443" : "1080";
    }
    prefix = "the proxy ";
  }
  const std::string hint = proxy ? ProxyHint() : "";

  // Step 3, "dns".
  if (NeedsNoLookup(dialHost)) {
    report.ok("dns", prefix + dialHost + " needs no lookup");
  } else {
    const Context bounded = ctx.WithTimeout(kStepLimit);
    Result<std::vector<std::string>> found = Fail("no name look-up");
    if (a.lookupHost) {
      auto looking = a.lookupHost(bounded, dialHost);
      found = co_await std::move(looking);
    }
    bounded.Cancel();
    if (!found || found->empty()) {
      report.fail("dns", prefix + dialHost + ": the name could not be found",
                  proxy ? hint
                        : "Check this computer's internet connection and DNS, and that the server "
                          "address is right (velmora-connect server show).");
      SkipFrom(report, "tcp", "the name was not found");
      co_return;
    }
    report.ok("dns", fmt::format("{}{} has {} address(es)", prefix, dialHost, found->size()));
  }

  // Step 4, "tcp".
  const std::string pinned = net::PinLoopback(dialHost);
  const std::string dialled =
      (pinned.find(':') != std::string::npos ? "[" + pinned + "]" : pinned) + ":" + dialPort;
  std::uint16_t portNumber = 0;
  const auto parsed =
      std::from_chars(dialPort.data(), dialPort.data() + dialPort.size(), portNumber);
  {
    Result<tcp::socket> connected =
        Fail(net::MakeFailure(net::FailureKind::kOther, "bad port " + dialPort));
    if (parsed.ec == std::errc() && parsed.ptr == dialPort.data() + dialPort.size() &&
        portNumber != 0) {
      const Context bounded = ctx.WithTimeout(kStepLimit);
      auto connecting = connectTCP(bounded, pinned, portNumber, a.lookupHost);
      connected = co_await std::move(connecting);
      bounded.Cancel();
    }
    if (!connected) {
      report.fail("tcp",
                  prefix + dialled + ": " + std::string(enrol::cleanNetError(connected.error())),
                  proxy ? hint
                        : "Check that this computer can reach the internet; a firewall or proxy "
                          "may block the server's port.");
      SkipFrom(report, "tls", "no connection");
      co_return;
    }
    boost::system::error_code ignored;
    connected->close(ignored);
  }
  report.ok("tcp", prefix + dialled + " accepts connections");

  // Step 5, the client; through a proxy its answer serves the steps after.
  auto client = enrol::NewClient(server, a.version, "windows/amd64", a.tls, kStepLimit, *stored,
                                 a.lookupHost);
  std::optional<enrol::InfoDateResult> info;
  if (proxy && client) {
    auto asking = client->InfoDate(ctx);
    info = co_await std::move(asking);
  }

  // Step 6, "tls".
  if (scheme != "https") {
    report.ok("tls", "not used: plain http is allowed only on this computer (development)");
  } else if (proxy) {
    const auto* transient =
        info && !info->Check ? base::As<enrol::TransientError>(info->Check.error()) : nullptr;
    if (info && (info->Check || base::Is(info->Check.error(), enrol::ErrUpdateNeeded))) {
      report.ok("tls", "certificate valid for " + host + " (through the proxy)");
    } else if (transient != nullptr && transient->Certificate) {
      report.fail("tls", "its certificate is not valid for this address or not trusted",
                  std::string(kCertificateNext));
      SkipFrom(report, "server", "TLS failed");
      co_return;
    } else {
      report.skip("tls", "the server did not answer through the proxy");
    }
  } else {
    const Context bounded = ctx.WithTimeout(kStepLimit);
    auto shaking = Handshake(bounded, pinned, portNumber, host, a);
    const auto shaken = co_await std::move(shaking);
    bounded.Cancel();
    if (!shaken) {
      report.fail("tls", std::string(enrol::cleanNetError(shaken.error())),
                  std::string(kCertificateNext));
      SkipFrom(report, "server", "TLS failed");
      co_return;
    }
    report.ok("tls", "certificate valid for " + host);
  }

  // Step 7, "server".
  if (!client) {
    if (enrol::ValidVersion(a.version)) {
      report.fail("server", "the server address cannot be used: " + client.error().Message(),
                  std::string(kSetServer));
    } else {
      report.fail("server", "this build has no release version", std::string(kUpdate));
    }
    report.skip("clock", "no answer");
    co_return;
  }
  if (!proxy) {
    auto asking = client->InfoDate(ctx);
    info = co_await std::move(asking);
  }
  client->CloseIdle();
  if (info->Check) {
    report.ok("server", fmt::format("an velmora link server; protocol {} and version {} accepted",
                                    kProtocol, a.version));
  } else if (base::Is(info->Check.error(), enrol::ErrUpdateNeeded)) {
    report.fail("server",
                fmt::format("it does not accept this connector (version {}, protocol {})",
                            a.version, kProtocol),
                std::string(kUpdate));
  } else if (proxy) {
    report.fail("server", "through the proxy: " + serverFailure(info->Check.error()), hint);
  } else {
    report.fail("server", serverFailure(info->Check.error()), std::string(kNotLinkServer));
  }

  // Step 8, "clock".
  if (info->ServerTime) {
    const auto now = a.clock ? a.clock->Now() : std::chrono::system_clock::now();
    const auto skew = now > *info->ServerTime ? now - *info->ServerTime : *info->ServerTime - now;
    const auto rounded = std::chrono::round<std::chrono::seconds>(skew);
    if (skew <= kSkewLimit) {
      report.ok("clock", "within " + formatDuration(kSkewLimit) + " of the server's");
    } else {
      report.fail("clock",
                  "this computer's clock is " + formatDuration(rounded) + " away from the server's",
                  "Turn on automatic time: Settings, Time & language, Date & time, Set time "
                  "automatically.");
    }
  } else if (!info->Check) {
    report.skip("clock", "the server did not answer");
  } else {
    report.fail("clock", "the server's answer has no time", std::string(kNotLinkServer));
  }
}

}  // namespace velmora::connect
