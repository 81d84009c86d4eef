#include "tests/linkserver/linkserver.h"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <variant>

#include "internal/base/async.h"
#include "internal/base/encoding.h"

namespace velmora::linkserver {

namespace asio = boost::asio;
using base::Context;
using base::Task;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string RandomText(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return base::EncodeBase64URL(raw);
}

// A thread-safe list that one side fills and the test's thread waits on.
template <typename T>
class Mailbox {
 public:
  void Put(T item) {
    {
      const std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  std::optional<T> Take(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || (stop && stop()); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void Wake() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct Command {
  enum Kind { kText, kBinary, kPing, kClose, kDrop, kReaderDone } kind;
  std::string data;
  int code = 0;
};

}  // namespace

struct Conn::Shared {
  testkit::RecordedRequest request;
  base::Queue<Command> commands{1024};
  Mailbox<net::WsMessage> received;
  std::atomic<bool> held{false};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::condition_variable ended_cv;
  std::optional<int> close_code;  // guarded by mu

  // The test's thread waits for room; commands are never dropped.
  void Post(Command c) { (void)commands.PushBlocking(std::move(c)); }
  void MarkEnded(std::optional<int> code) {
    {
      const std::lock_guard lock(mu);
      close_code = code;
      ended = true;
    }
    ended_cv.notify_all();
    received.Wake();
  }
};

const testkit::RecordedRequest& Conn::Request() const { return s_->request; }
void Conn::SendText(std::string text) { s_->Post({Command::kText, std::move(text)}); }
void Conn::SendBinary(std::string bytes) { s_->Post({Command::kBinary, std::move(bytes)}); }
void Conn::Ping() { s_->Post({Command::kPing, {}}); }
void Conn::Close(int code, std::string reason) {
  s_->Post({Command::kClose, std::move(reason), code});
}
void Conn::Drop() { s_->Post({Command::kDrop, {}}); }
void Conn::HoldReads(bool held) { s_->held = held; }

std::optional<net::WsMessage> Conn::Next(std::chrono::milliseconds timeout) {
  return s_->received.Take(timeout, [this] { return s_->ended.load(); });
}

std::optional<std::string> Conn::NextText(std::string_view prefix,
                                          std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = Next(left);
    if (!message) return std::nullopt;
    if (message->type == net::WsType::kText && message->data.starts_with(prefix)) {
      return message->data;
    }
  }
}

bool Conn::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(s_->mu);
  return s_->ended_cv.wait_for(lock, timeout, [this] { return s_->ended.load(); });
}

std::optional<int> Conn::ClientCloseCode() const {
  const std::lock_guard lock(s_->mu);
  return s_->close_code;
}

namespace {

// Runs one accepted WebSocket on the server's thread: a reader that hands messages to the test,
// and the commands that the test posts.
Task<void> Serve(testkit::WsPeer& peer, std::shared_ptr<Conn::Shared> s) {
  const auto executor = co_await asio::this_coro::executor;
  const Context never = Context::Background(executor);
  asio::co_spawn(
      executor,
      [&peer, s]() -> Task<void> {
        for (;;) {
          while (s->held) co_await peer.Sleep(std::chrono::milliseconds(5));
          auto message = co_await peer.Read();
          if (!message) break;
          s->received.Put(std::move(*message));
        }
        s->Post({Command::kReaderDone, {}});
      },
      asio::detached);
  bool readerDone = false;
  while (!readerDone) {
    auto command = co_await s->commands.Pop(never);
    if (!command) break;
    switch (command->kind) {
      case Command::kText:
        co_await peer.Send(net::WsType::kText, command->data);
        break;
      case Command::kBinary:
        co_await peer.Send(net::WsType::kBinary, command->data);
        break;
      case Command::kPing:
        co_await peer.Ping("p");
        break;
      case Command::kClose:
        co_await peer.Close(command->code, command->data);
        break;
      case Command::kDrop:
        peer.Cut();
        break;
      case Command::kReaderDone:
        readerDone = true;
        break;
    }
  }
  s->MarkEnded(peer.ClientCloseCode());
}

}  // namespace

struct LinkServer::State {
  Mailbox<std::shared_ptr<Conn>> controls;
  Mailbox<std::shared_ptr<Conn>> streams;
};

LinkServer::LinkServer() : state_(std::make_shared<State>()) {
  testkit::ScriptedAnswer nonce;
  nonce.body = R"({"nonce":")" + NewNonce() + R"(","expires_in":30})";
  server_.Answer("/link/v1/nonce", nonce);
  AcceptControl();
  ServeEnrolment();
}

LinkServer::~LinkServer() = default;

std::string LinkServer::Server() const { return server_.Url(""); }
std::uint16_t LinkServer::port() const { return server_.port(); }

namespace {
testkit::WsEndpoint Endpoint(Mailbox<std::shared_ptr<Conn>>& box, net::Headers headers) {
  return testkit::WsEndpoint{.handler = [&box](testkit::WsPeer& peer) -> Task<void> {
                               auto shared = std::make_shared<Conn::Shared>();
                               shared->request = peer.Request();
                               box.Put(std::make_shared<Conn>(shared));
                               co_await Serve(peer, shared);
                             },
                             .answer_headers = std::move(headers)};
}

testkit::ScriptedAnswer Refusal(int status, std::string body) {
  testkit::ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}
}  // namespace

void LinkServer::AnswerNonce(testkit::ScriptedAnswer answer) {
  server_.Answer("/link/v1/nonce", std::move(answer));
}

void LinkServer::AnswerUnlink(testkit::ScriptedAnswer answer) {
  server_.Answer("/api/device/unlink", std::move(answer));
}

void LinkServer::AcceptControl(net::Headers answer_headers) {
  server_.WebSocket("/link/v1/control", Endpoint(state_->controls, std::move(answer_headers)));
}

void LinkServer::RefuseControl(int status, std::string body) {
  server_.Answer("/link/v1/control", Refusal(status, std::move(body)));
}

void LinkServer::AcceptStream(const std::string& stream_id) {
  server_.WebSocket("/link/v1/stream/" + stream_id, Endpoint(state_->streams, {}));
}

std::future<PumpResult> LinkServer::PumpStream(const std::string& stream_id, PumpOptions options,
                                               std::size_t fragment) {
  auto promise = std::make_shared<std::promise<PumpResult>>();
  auto result = promise->get_future();
  // A second connection to the path finds the promise kept and is only closed.
  auto kept = std::make_shared<bool>(false);
  testkit::WsEndpoint endpoint{
      .handler = [promise, kept, options, fragment](testkit::WsPeer& peer) -> Task<void> {
        if (*kept) co_return;
        *kept = true;
        PumpResult pumped;
        const auto ready = co_await peer.Read();
        if (ready) {
          peer.SetFragment(fragment);
          pumped = co_await Pump(
              options,
              [&peer](std::string_view data) { return peer.SendFrom(net::WsType::kBinary, data); },
              [&peer](std::span<char> buffer) { return peer.ReadSome(buffer); });
        }
        promise->set_value(pumped);
        if (ready) co_await peer.Close(1000, "");
      },
      .answer_headers = {}};
  server_.WebSocket("/link/v1/stream/" + stream_id, std::move(endpoint));
  return result;
}

void LinkServer::RefuseStream(const std::string& stream_id, int status, std::string body) {
  server_.Answer("/link/v1/stream/" + stream_id, Refusal(status, std::move(body)));
}

std::shared_ptr<Conn> LinkServer::NextControl(std::chrono::milliseconds timeout) {
  return state_->controls.Take(timeout).value_or(nullptr);
}

std::shared_ptr<Conn> LinkServer::NextStream(std::chrono::milliseconds timeout) {
  return state_->streams.Take(timeout).value_or(nullptr);
}

std::vector<testkit::RecordedRequest> LinkServer::Requests(std::string_view path) const {
  std::vector<testkit::RecordedRequest> out;
  for (auto& request : server_.Requests()) {
    if (request.target.substr(0, request.target.find('?')) == path) out.push_back(request);
  }
  return out;
}

// ---- The fault relay.

struct FaultRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t target = 0;
  std::thread thread;
  std::atomic<bool> frozenUp{false};
  std::atomic<bool> frozenDown{false};
  std::atomic<int64_t> delayMs{0};
  std::atomic<int> connections{0};
  std::mutex mu;
  std::vector<std::weak_ptr<tcp::socket>> sockets;  // guarded by mu

  Task<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                  std::atomic<bool>& frozen) {
    std::array<char, 16384> buffer{};
    asio::steady_timer timer(io);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), kAwait);
      if (ec) break;
      const auto delay = std::chrono::milliseconds(delayMs.load());
      if (delay.count() > 0) {
        timer.expires_after(delay);
        co_await timer.async_wait(kAwait);
      }
      while (frozen) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(kAwait);
      }
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kAwait);
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      auto server = std::make_shared<tcp::socket>(io);
      auto [cec] = co_await server->async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), kAwait);
      if (cec) continue;
      ++connections;
      {
        const std::lock_guard lock(mu);
        sockets.push_back(client);
        sockets.push_back(server);
      }
      asio::co_spawn(io, Pipe(client, server, frozenUp), asio::detached);
      asio::co_spawn(io, Pipe(server, client, frozenDown), asio::detached);
    }
  }
};

FaultRelay::FaultRelay(std::uint16_t target_port) : impl_(std::make_shared<Impl>()) {
  impl_->target = target_port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FaultRelay::~FaultRelay() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FaultRelay::port() const { return impl_->acceptor.local_endpoint().port(); }
void FaultRelay::FreezeToServer(bool frozen) { impl_->frozenUp = frozen; }
void FaultRelay::FreezeToClient(bool frozen) { impl_->frozenDown = frozen; }
void FaultRelay::Delay(std::chrono::milliseconds delay) { impl_->delayMs = delay.count(); }
int FaultRelay::Connections() const { return impl_->connections.load(); }

void FaultRelay::DropAll() {
  asio::post(impl_->io, [impl = impl_] {
    const std::lock_guard lock(impl->mu);
    for (auto& weak : impl->sockets) {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    impl->sockets.clear();
  });
}

std::string NewNonce() { return RandomText(32); }
std::string NewStreamID() { return "s_" + RandomText(16); }

std::string OpenMessage(const std::string& stream_id, std::string_view kind,
                        std::string_view request_id) {
  std::string out = R"({"t":"open","stream_id":")" + stream_id + R"(","nonce":")" + NewNonce() +
                    R"(","request_id":")" + std::string(request_id) + '"';
  if (!kind.empty()) out += R"(,"kind":")" + std::string(kind) + '"';
  return out + "}";
}

}  // namespace velmora::linkserver
