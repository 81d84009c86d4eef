// The HTTPS client of the server's link API: nonces, server information, unlinking and the
// enrolment calls. Every request carries the same headers and every answer obeys the same limits:
// no redirect is followed, bodies over 4096 bytes are refused, answers must be JSON and are decoded
// strictly, and statuses other than 200 become the typed errors of errors.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dialer.h"
#include "internal/net/http_client.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::enrol {

// The dialer shared by the link API and the tunnel's WebSockets: the proxy that the proxy choice
// names for each URL (given the stored proxy), TLS 1.2 or later with verification always on,
// "localhost" dialled as 127.0.0.1, 30-second connection attempts and keep-alive. An empty
// resolver means the system's.
base::Result<net::Dialer> NewTransport(std::optional<net::TlsSettings> tls,
                                       const std::optional<proxychoice::ProxyURL>& proxy,
                                       net::Resolver resolver = {});

// "localhost:PORT" (any case, one trailing dot allowed) becomes "127.0.0.1:PORT"; every other
// address, and one without a port, is returned unchanged.
std::string PinLoopback(std::string_view address);

// The body of a claim; its keys are written in this order.
struct ClaimRequest {
  std::string Code;       // as NormalizeCode gives it
  std::string PublicKey;  // unpadded base64url of the 32-byte public key
  std::string Hostname;   // after CleanLocal with the fallback "computer"
  std::string OS;         // after CleanLocal with the fallback "windows"
  std::string Version;
};

// A claim answer that passed every check. Account and Workspace are as the server sent them:
// make them Printable before showing them.
struct ClaimResult {
  std::string EnrolmentID;
  std::string Nonce;
  std::string Account;
  std::string Workspace;
  std::string Fingerprint;
  std::int64_t ExpiresIn = 0;
};

struct PollResult {
  std::string State;
  std::int64_t ExpiresIn = 0;  // seconds left for an open state, else 0
  std::string DeviceID;        // only for "approved"
};

// What InfoDate learnt. The server's clock comes from the answer's Date header and is kept even
// when the answer failed its checks; none when no usable answer came or the header was unreadable.
struct InfoDateResult {
  std::optional<std::chrono::sys_seconds> ServerTime;
  base::Result<void> Check;
};

class Client;

// server must already be in the written form of NormalizeServer and version a release version
// (MAJOR.MINOR.PATCH). A timeout of zero or less means 15 seconds per request. An empty resolver
// means the system's.
base::Result<Client> NewClient(std::string_view server, std::string_view version,
                               std::string_view agent, std::optional<net::TlsSettings> tls,
                               std::chrono::steady_clock::duration timeout,
                               const std::optional<proxychoice::ProxyURL>& proxy,
                               net::Resolver resolver = {});

// Immutable after NewClient and safe to share between tasks. Every call ends with the caller's
// context: an ended context gives its own cause, never a TransientError.
class Client {
 public:
  // One-time nonce for a device-signed request; its life is checked, not returned.
  base::Task<base::Result<std::string>> Nonce(const base::Context& ctx,
                                              std::string device_id) const;
  base::Task<InfoDateResult> InfoDate(const base::Context& ctx) const;
  base::Task<base::Result<void>> Info(const base::Context& ctx) const;
  // Tells the server that this computer is unlinked; signed with the device key's seed, which
  // must outlive the call.
  base::Task<base::Result<void>> Unlink(const base::Context& ctx, std::string device_id,
                                        std::span<const std::uint8_t> seed) const;
  // Each request uses a connection of its own, so nothing idle is ever kept; callers still call
  // this when done, so that a pooling client can be swapped in.
  void CloseIdle() const {}

  // Enrolment. fingerprint is the one computed from the device key.
  base::Task<base::Result<ClaimResult>> Claim(const base::Context& ctx, std::string fingerprint,
                                              ClaimRequest request) const;
  // Confirms or cancels (kConfirmPath with kStateConfirmed, kCancelPath with kStateCancelled).
  // An enrolment that is already in the wanted state counts as success.
  base::Task<base::Result<void>> answerCall(const base::Context& ctx, std::string path,
                                            std::string wanted, std::string enrolment_id,
                                            std::string signature) const;
  base::Task<base::Result<PollResult>> Poll(const base::Context& ctx,
                                            std::string enrolment_id) const;

 private:
  friend base::Result<Client> NewClient(std::string_view, std::string_view, std::string_view,
                                        std::optional<net::TlsSettings>,
                                        std::chrono::steady_clock::duration,
                                        const std::optional<proxychoice::ProxyURL>&, net::Resolver);
  Client(std::string server, std::string version, std::string ua, net::HttpClient hc);

  // An answer that the request step let through: any status but 3xx, 426 and 5xx, a JSON body of
  // at most 4096 bytes.
  struct Answer {
    int status = 0;
    std::string body;
    std::optional<std::chrono::sys_seconds> date;
  };
  base::Task<base::Result<Answer>> doWith(const base::Context& ctx, std::string method,
                                          std::string path, std::optional<std::string> body,
                                          std::string authorization) const;

  std::string server_;
  std::string version_;
  std::string ua_;
  net::HttpClient hc_;
};

}  // namespace velmora::enrol
