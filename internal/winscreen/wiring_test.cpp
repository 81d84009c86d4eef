// The hub wired to the tunnel as the run loop wires them: its Current as the tunnel's Screen, its
// change signal as ScreenChanged, and the hub itself as ScreenSessions.
#include <gtest/gtest.h>

#include "internal/tunnel/harness_test.h"
#include "internal/winscreen/hub.h"

namespace velmora::winscreen {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::Harness;
using tunnel::testing::kScreenPassword;

struct Wired {
  Harness h;
  std::shared_ptr<Hub> hub;

  Wired() {
    Options options;
    options.Target = h.echo.Target();
    options.Password = [] { return base::Result<base::Secret>(base::Secret(kScreenPassword)); };
    options.Installed = [] { return true; };
    options.LauncherUp = [] { return true; };
    hub = Hub::New(std::move(options));
  }

  void Start() {
    tunnel::Options o = h.Base();
    o.Screen = [hub = hub] { return hub->Current(); };
    o.ScreenChanged = hub->Changed();
    o.ScreenSessions = hub;
    h.Start(std::move(o));
  }
};

bool offers(const std::shared_ptr<linkserver::Conn>& conn) {
  return conn->Request().Header("Velmora-Screen").value_or("") == "1";
}

TEST(Wiring, AnUnansweredOfferTurnsTheHubToVNCAndTheTunnelReannounces) {
  Wired w;  // the server does not answer screen/1
  w.Start();
  auto first = w.h.server.NextControl();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(offers(first));
  auto second = w.h.server.NextControl();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(offers(second)) << "the VNC server at the target is offered instead";
  EXPECT_FALSE(w.hub->Capture());
  EXPECT_TRUE(second->NextText(R"({"t":"hello")").value_or("").find(R"("screen":"up")") !=
              std::string::npos);
}

TEST(Wiring, AFailedStartWithdrawsTheOwnCaptureFromTheLink) {
  Wired w;
  w.h.server.AcceptControl({{"Velmora-Screen", "1"}});
  w.Start();
  auto first = w.h.Connected();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(offers(first));
  EXPECT_TRUE(w.hub->Capture());

  w.hub->MediaFailed("spawn");
  ASSERT_TRUE(first->WaitEnded());
  auto second = w.h.server.NextControl();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(offers(second));
}

}  // namespace
}  // namespace velmora::winscreen
