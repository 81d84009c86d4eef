// A host on an io_context thread of its own, viewers on in-memory carriers driven from the
// test's thread, and the fake screen helper started as a real process on a real pipe.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "internal/base/async.h"
#include "internal/media/helper_pipe.h"
#include "internal/media/host.h"
#include "tests/screenpeers/fake_launcher.h"
#include "tests/screenpeers/fake_viewer.h"
#include "tests/testkit/record.h"

namespace velmora::media::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testkit::LogSink;
using testkit::Recorder;

// A viewer path in memory: the test pushes the viewer's frames and reads the connector's.
class MemCarrier : public Carrier {
 public:
  void Push(Frame frame) { (void)in_.PushBlocking(std::move(frame)); }

  std::optional<Frame> Out(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty() || closed_; })) return std::nullopt;
    if (out_.empty()) return std::nullopt;
    Frame frame = std::move(out_.front());
    out_.pop_front();
    return frame;
  }
  bool Closed() const {
    const std::lock_guard lock(mu_);
    return closed_;
  }
  // A viewer that stops reading: sends wait until it reads again or the carrier closes.
  void Stall(bool stalled) { stalled_ = stalled; }

  base::Task<base::Result<Frame>> Recv() override {
    const auto executor = co_await asio::this_coro::executor;
    auto frame = co_await in_.Pop(base::Context::Background(executor));
    if (!frame) co_return base::Fail(frame.error());
    co_return std::move(*frame);
  }
  base::Task<base::Result<void>> Send(std::span<const std::uint8_t> frame) override {
    const auto executor = co_await asio::this_coro::executor;
    while (stalled_.load() && !Closed()) {
      (void)co_await base::Sleep(base::Context::Background(executor), 1ms);
    }
    {
      const std::lock_guard lock(mu_);
      if (closed_) co_return base::Fail(base::Error("closed"));
      out_.emplace_back(frame.begin(), frame.end());
    }
    cv_.notify_all();
    co_return base::Result<void>{};
  }
  base::Result<void> Close() override {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    in_.Close();
    cv_.notify_all();
    return {};
  }

 private:
  base::Queue<Frame> in_{64};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> out_;
  bool closed_ = false;
  std::atomic<bool> stalled_{false};
};

// One viewer: its carrier, its stream's end signal, what Serve returned, and its side of the
// protocol.
struct Viewer {
  explicit Viewer(base::Context end) : ctx(std::move(end)) {}

  std::string sid;
  std::shared_ptr<MemCarrier> c = std::make_shared<MemCarrier>();
  base::Context ctx;
  std::shared_future<Result> served;
  screenpeers::FakeViewer v{[c = c](Frame f) { c->Push(std::move(f)); },
                            [c = c](std::chrono::milliseconds t) { return c->Out(t); }};

  std::optional<Result> Served(std::chrono::milliseconds timeout = 3s) const {
    if (served.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return served.get();
  }
};

inline std::string RandomWord() {
  std::random_device rd;
  return std::to_string(rd() % 1'000'000'000u);
}

class Harness {
 public:
  Harness()
      : lines(std::make_shared<Recorder<LogSink::Line>>()),
        record(std::filesystem::temp_directory_path() / ("velmora-helper-" + RandomWord())) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    work_.reset();
    io_.stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
  }

  // Timings of milliseconds; the periods a test does not watch are long.
  Options Base() {
    Options o;
    o.Codecs = {"avc1.42E01F", "avc1.640028"};
    o.Input = {.Pointer = true, .Keys = true, .Clipboard = false};
    o.Dir = "\\\\.\\pipe\\velmora-t" + RandomWord() + "-";
    o.Launch = launcher.Launcher();
    o.HelperSID = [] { return ownSID(); };
    o.Timings = Timings{.ViewerHello = 2s,
                        .HelperConnect = 5s,
                        .HelperHello = 3s,
                        .HelperInfo = 3s,
                        .StopWait = 300ms,
                        .Ping = 60s,
                        .Stats = 60s,
                        .Resume = 3s};
    o.Log = log::Logger(std::make_shared<LogSink>(lines));
    return o;
  }

  void Start(Options o) {
    auto made = NewHost(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    host = *made;
  }

  // Starts serving a new carrier on the io thread.
  std::unique_ptr<Viewer> Open(std::string sid = "s_" + RandomWord()) {
    auto v = std::make_unique<Viewer>(base::Context::Background(io_.get_executor()).WithCancel());
    v->sid = std::move(sid);
    auto promise = std::make_shared<std::promise<Result>>();
    v->served = promise->get_future().share();
    asio::co_spawn(io_, host->Serve(v->ctx, v->sid, v->c),
                   [promise](std::exception_ptr, Result r) { promise->set_value(std::move(r)); });
    return v;
  }

  // A viewer that said hello and got the session's hello and "live".
  std::unique_ptr<Viewer> Live(const std::string& token = "") {
    auto v = Open();
    v->v.Hello("avc1.42E01F", token);
    auto hello = v->v.NextNamed("hello");
    if (!hello) return nullptr;
    tokenSeen = *hello->Text("session");
    auto live = v->v.NextNamed("state");
    if (!live || *live->Text("state") != "live") return nullptr;
    return v;
  }

  template <typename T>
  T Do(std::function<base::Task<T>()> make) {
    std::promise<T> done;
    asio::co_spawn(io_, make(), [&done](std::exception_ptr, T value) { done.set_value(value); });
    return done.get_future().get();
  }
  void DoVoid(std::function<base::Task<void>()> make) {
    std::promise<void> done;
    asio::co_spawn(io_, make(), [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }
  base::Context Bound(std::chrono::milliseconds d = 2s) {
    return base::Context::Background(io_.get_executor()).WithTimeout(d);
  }

  bool WaitLog(std::string_view message, std::chrono::milliseconds timeout = 3s) {
    return lines->WaitFor([&](const LogSink::Line& l) { return l.message == message; }, timeout);
  }
  std::optional<LogSink::Line> FindLog(std::string_view message) {
    for (const auto& l : lines->Items()) {
      if (l.message == message) return l;
    }
    return std::nullopt;
  }
  // The helper's record: one line per message it received.
  std::vector<std::string> Recorded() {
    std::ifstream in(record);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool WaitRecorded(const std::string& line, std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : Recorded()) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitStarts(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (launcher.Pipes().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> RecordArgs() { return {"--record", record.string()}; }

  std::shared_ptr<Recorder<LogSink::Line>> lines;
  std::filesystem::path record;
  screenpeers::FakeLauncher launcher;
  std::shared_ptr<Host> host;
  std::string tokenSeen;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
};

}  // namespace velmora::media::testing
