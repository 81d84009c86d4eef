// A tunnel on an io_context thread of its own, talking to the fake link server, driven from the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/tunnel/tunnel.h"
#include "tests/linkserver/echo.h"
#include "tests/linkserver/linkserver.h"
#include "tests/testkit/record.h"

namespace velmora::tunnel::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testkit::LogSink;
using testkit::Recorder;
using State = std::pair<std::string, std::string>;

// Timings of tens of milliseconds; the periods that a test does not watch are long.
inline Timings FastTimings() {
  return Timings{
      .BackoffBase = 20ms,
      .BackoffMax = 80ms,
      .StableAfter = 30s,
      .UpdateRetry = 60ms,
      .Dead = 10s,
      .Handshake = 2s,
      .WriteTimeout = 1s,
      .ProbeEvery = 30s,
      .DialTarget = 500ms,
      .StreamDial = 2s,
      .PathEvery = 30s,
      .PathTimeout = 50ms,
      .PathMisses = 4,
      .StreamPing = 30s,
      .WriteBusy = 1s,
      .StreamDead = 30s,
      .CloseWait = 300ms,
  };
}

inline const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kScreenPassword = "pass word!";

class Harness {
 public:
  Harness() : lines(std::make_shared<Recorder<LogSink::Line>>()) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    Stop();
    tunnel.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Options for this server and the echo server as the screen target.
  Options Base() {
    Options o;
    o.Server = server.Server();
    o.DeviceID = kDeviceID;
    o.Seed = base::Secret(std::string(32, 'k'));
    o.ScreenPassword = base::Secret(kScreenPassword);
    o.Target = echo.Target();
    o.Version = "1.75.0";
    o.OS = "linux test";
    o.Agent = "linux/amd64";
    o.Log = log::Logger(std::make_shared<LogSink>(lines));
    o.OnState = [this](std::string_view link, std::string_view cause) {
      states.Add({std::string(link), std::string(cause)});
    };
    o.Timings = FastTimings();
    o.jitter = [this](Duration bound) {
      bounds.Add(bound);
      return bound;
    };
    return o;
  }

  // Base(), with the server reached through the relay.
  Options Via(const linkserver::FaultRelay& relay) {
    Options o = Base();
    o.Server = "http://127.0.0.1:" + std::to_string(relay.port());
    return o;
  }

  void Start(Options o) {
    auto made = Tunnel::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    tunnel = *made;
    ctx_.emplace(base::Context::Background(io_.get_executor()));
    asio::co_spawn(
        io_,
        [t = tunnel, ctx = *ctx_]() -> base::Task<base::Result<void>> {
          co_return co_await t->Run(ctx);
        },
        [this](std::exception_ptr, base::Result<void> r) { result_.set_value(std::move(r)); });
  }

  // The result of Run, waiting at most the time.
  std::optional<base::Result<void>> Result(std::chrono::milliseconds timeout = 3s) {
    if (!shared_) shared_ = result_.get_future().share();
    if (shared_->wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return shared_->get();
  }

  void Stop() {
    if (!ctx_ || stopped_) return;
    stopped_ = true;
    asio::post(io_, [ctx = *ctx_] { ctx.Cancel(); });
    if (!shared_) shared_ = result_.get_future().share();
    shared_->wait_for(5s);
  }

  // Runs a task on the io thread and waits for it.
  void Do(std::function<base::Task<void>()> make) {
    std::promise<void> done;
    asio::co_spawn(io_, make(), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(5s);
  }
  void SetPaused(bool v) {
    Do([this, v] { return tunnel->SetPaused(v); });
  }
  void SetOff(bool v) {
    Do([this, v] { return tunnel->SetOff(v); });
  }

  bool WaitState(std::string_view link, std::string_view cause = {},
                 std::chrono::milliseconds timeout = 3s) {
    return states.WaitFor([&](const State& s) { return s.first == link && s.second == cause; },
                          timeout);
  }
  // True once the last reported state is this one.
  bool WaitLast(const State& state, std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto items = states.Items();
      if (!items.empty() && items.back() == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool WaitLog(std::string_view message, std::chrono::milliseconds timeout = 3s) {
    return lines->WaitFor([&](const LogSink::Line& l) { return l.message == message; }, timeout);
  }

  // Connects, reads hello and gives the server's side of the control connection.
  std::shared_ptr<linkserver::Conn> Connected() {
    auto conn = server.NextControl();
    if (conn == nullptr) return nullptr;
    if (!conn->NextText(R"({"t":"hello")")) return nullptr;
    return conn;
  }

  linkserver::LinkServer server;
  linkserver::EchoServer echo;
  Recorder<State> states;
  Recorder<Duration> bounds;
  std::shared_ptr<Recorder<LogSink::Line>> lines;
  std::shared_ptr<Tunnel> tunnel;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::optional<base::Context> ctx_;
  std::promise<base::Result<void>> result_;
  std::optional<std::shared_future<base::Result<void>>> shared_;
  bool stopped_ = false;
};

}  // namespace velmora::tunnel::testing
