// The network facts that check, proxy test, support send and diagnose share: whether the
// internet answers, this computer's own addresses, a name look-up that keeps its bound, and
// whether the server answers the link API (with the plain sentence for each way it does not).
//
// The dials outside this computer take their targets from the record (internetTargets,
// routeProbes), never from here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/velmora-connect/app.h"
#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dialer.h"
#include "internal/net/failure.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::connect {

// Runs a blocking step (a service stop or start, say) on a thread of its own, so the command's io
// thread still takes the stop signal meanwhile. The step runs to its end whatever the context
// does; the thread is joined before this returns.
template <typename T, typename Fn>
base::Task<T> offThread(Fn fn) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<base::Queue<T>>(1);
  std::thread step([done, fn = std::move(fn)]() mutable { (void)done->PushBlocking(fn()); });
  const base::Context never = base::Context::Background(executor);
  auto popping = done->Pop(never);
  auto got = co_await std::move(popping);
  // It has delivered: joined, so it lets go of the queue's waiters before the io objects go.
  step.join();
  co_return std::move(*got);
}

// "Open a terminal as administrator and run: velmora-connect " and the words.
std::string runAsAdmin(std::string_view words);

// The record's name look-up: the system resolver on a thread of its own, raced against the
// context. A look-up the system cannot cancel (a resolver that never answers) stays pending on
// that thread and its answer is dropped; the caller returns when the context ends.
net::Resolver boundedLookup();

// The network kind of a socket's or a TLS stream's error code.
net::FailureKind failureKind(const boost::system::error_code& ec);

// A TCP connection to host:port (a name through resolver), to the first of its addresses that
// accepts one: the socket, or a network failure (net::KindOf names it) when none did before the
// context ended.
base::Task<base::Result<boost::asio::ip::tcp::socket>> connectTCP(const base::Context& ctx,
                                                                  const std::string& host,
                                                                  std::uint16_t port,
                                                                  const net::Resolver& resolver);

// One TCP connection to host:port (a name goes through resolver), closed at once; the failure
// when none could be made before the context ended.
base::Task<base::Result<void>> dialOnce(const base::Context& ctx, std::string host,
                                        std::string port, net::Resolver resolver);

// True as soon as one of the record's internetTargets accepts a TCP connection, false when none
// does within the record's bound (or the context ends). The record's internetOK replaces it.
base::Task<bool> internetAnswers(const base::Context& ctx, const app& a);

// At most 6 distinct addresses this computer sends from or holds on an interface that is up:
// the local ends of UDP sockets "connected" to the record's routeProbes (nothing is sent), then
// the interfaces' IPv4 addresses sorted as text. Loopback, link-local, unspecified and multicast
// addresses are left out. The record's addresses replaces it.
std::vector<std::string> localAddresses(const app& a);
// The filter and order of localAddresses, on the probes' answers and the interfaces' addresses.
std::vector<std::string> pickAddresses(const std::vector<std::string>& probed,
                                       std::vector<std::string> interfaces);

// The host without the brackets of an IPv6 address ("[::1]" gives "::1").
std::string unbracket(std::string_view host);

// The proxy's host and port ("[v6]:port"), the port by scheme when it has none.
std::string proxyAddr(const proxychoice::ProxyURL& proxy);

// What the proxy choice gives for the server, as ShowProxy shows it; empty for none or a server
// that does not parse.
std::string proxyShown(std::string_view server, const std::optional<proxychoice::ProxyURL>& proxy);

// The host of a URL without its port or brackets; empty when it does not parse.
std::string hostOfURL(std::string_view url);

// One info request to the server (through the proxy given, else the environment's), within the
// record's reach bound: whether it answered as a link server does, and the sentence for it.
base::Task<std::pair<bool, std::string>> reachServer(const base::Context& ctx, std::string server,
                                                     std::optional<proxychoice::ProxyURL> proxy,
                                                     const app& a);

// The sentence for the result of a request to the server.
std::string reachText(const std::optional<base::Error>& err, bool through_proxy);

}  // namespace velmora::connect
