// What the tunnel tells the screen-session host, and the host's reports through the tunnel.
#include <gtest/gtest.h>

#include "internal/tunnel/harness_test.h"

namespace velmora::tunnel::testing {
namespace {

class FakeHost final : public MediaHost {
 public:
  void Bind(std::weak_ptr<Reporter> r) override {
    const std::lock_guard lock(mu_);
    reporter = std::move(r);
  }
  base::Task<media::Result> Serve(base::Context, std::string stream_id,
                                  std::shared_ptr<Carrier>) override {
    calls.Add("serve " + stream_id);
    co_return media::Result{};
  }
  base::Task<void> Pause(base::Context, bool paused) override {
    calls.Add(std::string("pause ") + (paused ? "on" : "off"));
    co_return;
  }
  base::Task<void> ControlUp(base::Context) override {
    calls.Add("up");
    co_return;
  }
  base::Task<void> ControlDown(base::Context) override {
    calls.Add("down");
    co_return;
  }
  base::Task<void> Confirm(base::Context, std::string stream_id) override {
    calls.Add("confirm " + stream_id);
    co_return;
  }
  base::Task<bool> End(base::Context, std::string stream_id, std::string reason) override {
    calls.Add("end " + stream_id + " " + reason);
    co_return stream_id == mine;
  }
  base::Task<void> EndDirect(base::Context, std::string reason) override {
    calls.Add("direct " + reason);
    co_return;
  }
  std::string Current() const override { return mine; }
  std::shared_ptr<Reporter> Bound() {
    const std::lock_guard lock(mu_);
    return reporter.lock();
  }
  int Count(const std::string& call) {
    int n = 0;
    for (const auto& c : calls.Items()) n += c == call ? 1 : 0;
    return n;
  }

  Recorder<std::string> calls;
  std::string mine;

 private:
  std::mutex mu_;
  std::weak_ptr<Reporter> reporter;
};

bool Has(const std::string& call, FakeHost& host) {
  return host.calls.WaitFor([&](const std::string& c) { return c == call; });
}

TEST(Host, ControlEventsReachTheHost) {
  Harness h;
  auto host = std::make_shared<FakeHost>();
  host->mine = linkserver::NewStreamID();
  Options o = h.Base();
  o.Media = host;
  h.Start(std::move(o));
  EXPECT_EQ(host->Bound(), h.tunnel);
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(Has("up", *host));

  const std::string other = linkserver::NewStreamID();
  conn->SendText(R"({"t":"keep","stream_id":")" + host->mine + R"("})");
  EXPECT_TRUE(Has("confirm " + host->mine, *host));
  // An end that the host takes is not answered; one it does not serve gets "ended".
  conn->SendText(R"({"t":"end","stream_id":")" + host->mine + R"(","reason":"lease"})");
  conn->SendText(R"({"t":"end","stream_id":")" + other + R"(","reason":"left"})");
  EXPECT_EQ(conn->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + other + R"("})");
  EXPECT_TRUE(Has("end " + host->mine + " lease", *host));

  // "bye" and the close that follows name one end of the direct path: the host hears it once.
  conn->SendText(R"({"t":"bye","reason":"replaced"})");
  ASSERT_TRUE(Has("direct error", *host));
  conn->Close(4409);
  ASSERT_TRUE(h.WaitState(kLinkOffline, "replaced"));
  ASSERT_TRUE(Has("down", *host));
  EXPECT_EQ(host->Count("direct error"), 1);

  h.SetPaused(true);
  EXPECT_TRUE(Has("pause on", *host));
  h.SetOff(true);
  EXPECT_EQ(host->Count("direct error"), 2);  // turning off is a cause of its own
  h.SetOff(false);
  h.SetPaused(false);
  EXPECT_TRUE(Has("pause off", *host));
}

TEST(Host, ReportsGoOutOnTheControlConnectionOrFail) {
  Harness h;
  auto host = std::make_shared<FakeHost>();
  Options o = h.Base();
  o.Media = host;
  h.Start(std::move(o));
  const std::string sid = linkserver::NewStreamID();
  auto report = [&](auto call) {
    std::promise<base::Result<void>> got;
    h.Do([&]() -> base::Task<void> { got.set_value(co_await call()); });
    return got.get_future().get();
  };
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(report([&] { return h.tunnel->Path(sid, "direct", "tok"); }));
  EXPECT_EQ(conn->NextText(R"({"t":"path")").value_or(""),
            R"({"t":"path","stream_id":")" + sid + R"(","op":"direct","token":"tok"})");
  ASSERT_TRUE(report([&] { return h.tunnel->Live(sid, "tok"); }));
  EXPECT_TRUE(conn->NextText(R"({"t":"live")"));

  h.SetOff(true);
  ASSERT_TRUE(h.WaitState(kLinkTurnedOff));
  const auto down = report([&] { return h.tunnel->Path(sid, "relay", "tok"); });
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "the control channel is down");
  h.Do([&]() -> base::Task<void> { co_await h.tunnel->Ended(sid); });
  EXPECT_TRUE(h.WaitLog("ended not sent: the control channel is down"));
}

}  // namespace
}  // namespace velmora::tunnel::testing
