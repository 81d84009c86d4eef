#include "internal/winscreen/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

namespace velmora::winscreen {
namespace {

using std::chrono::seconds;

const WallTime kStart = WallTime(seconds(1'700'000'000));

TEST(Decide, Offer) {
  struct Case {
    bool installed, up, no_media;
    WallTime failed_at;
    WallTime now;
    bool want;
  } const cases[] = {
      {true, true, false, {}, kStart, true},
      {false, true, false, {}, kStart, false},
      {true, false, false, {}, kStart, false},
      {true, true, true, {}, kStart, false},
      {true, true, false, kStart, kStart + seconds(299), false},
      {true, true, false, kStart, kStart + seconds(300), true},  // exactly 300 s counts
      {true, true, false, kStart, kStart + seconds(301), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Offer(c.installed, c.up, c.no_media, c.failed_at, c.now), c.want)
        << c.installed << c.up << c.no_media << (c.now - c.failed_at).count();
  }
}

TEST(Decide, PlanAndReportable) {
  EXPECT_EQ(Plan("", true), "default");
  EXPECT_EQ(Plan("", false), "winlogon");
  EXPECT_EQ(Plan("winlogon", true), "winlogon");
  EXPECT_EQ(Plan("default", false), "default");
  EXPECT_FALSE(Reportable("no_session"));
  for (std::string_view word : {"no_helper", "no_user", "no_token", "spawn", "launcher",
                                "launcher_peer", "bad_request", "swaps", "swap_key"}) {
    EXPECT_TRUE(Reportable(word)) << word;
  }
}

// A hub whose facts and time the test sets.
struct World {
  std::atomic<bool> installed = true;
  std::atomic<bool> up = true;
  WallTime now = kStart;

  std::shared_ptr<Hub> MakeHub() {
    Options options;
    options.Target = "127.0.0.1:5900";
    options.Password = [] { return base::Result<base::Secret>(base::Secret("pw")); };
    options.Installed = [this] { return installed.load(); };
    options.LauncherUp = [this] { return up.load(); };
    options.Now = [this] { return now; };
    return Hub::New(std::move(options));
  }
};

TEST(Hub, CurrentFollowsTheDecision) {
  World world;
  auto hub = world.MakeHub();
  EXPECT_TRUE(hub->Capture());
  const tunnel::Screen own = hub->Current();
  EXPECT_EQ(own.Protocol, "own");
  EXPECT_EQ(own.Method, "capture");
  EXPECT_TRUE(own.Target.empty());
  EXPECT_TRUE(own.Password.Empty());
  EXPECT_TRUE(hub->Changed()->TryTake()) << "the first decision differs from 'not offered'";

  hub->LinkAnswer(false);
  EXPECT_FALSE(hub->Capture());
  EXPECT_TRUE(hub->Changed()->TryTake());
  const tunnel::Screen vnc = hub->Current();
  EXPECT_EQ(vnc.Protocol, "vnc");
  EXPECT_EQ(vnc.Target, "127.0.0.1:5900");
  EXPECT_EQ(vnc.Password.View(), "pw");

  // The tunnel offers screen/1 no more, so no later answer comes; one that did would count.
  hub->LinkAnswer(true);
  EXPECT_TRUE(hub->Capture());
}

TEST(Hub, NoDecisionChangesWhileAStreamIsOpen) {
  World world;
  auto hub = world.MakeHub();
  ASSERT_TRUE(hub->Capture());
  (void)hub->Changed()->TryTake();

  hub->StreamOpened("capture");
  hub->MediaFailed("spawn");
  hub->LinkAnswer(false);
  world.up = false;
  EXPECT_TRUE(hub->Capture());
  EXPECT_FALSE(hub->Changed()->TryTake());
  EXPECT_TRUE(hub->CurrentFacts().LinkNoMedia);

  hub->StreamClosed("capture", 10, 1.0);
  EXPECT_FALSE(hub->Capture());
  EXPECT_TRUE(hub->Changed()->TryTake());

  // Closing more streams than were opened never counts below zero.
  hub->StreamClosed("capture", 0, 0);
  hub->StreamOpened("capture");
  world.up = true;
  hub->LinkAnswer(true);
  EXPECT_FALSE(hub->Capture()) << "a stream is open: the decision must hold";
}

TEST(Hub, AFailedStartWithdrawsTheCaptureFor300Seconds) {
  World world;
  auto hub = world.MakeHub();
  hub->MediaFailed("no_session");
  EXPECT_FALSE(hub->Capture());
  world.now += seconds(299);
  hub->LinkAnswer(true);
  EXPECT_FALSE(hub->Capture());
  world.now += seconds(1);
  hub->LinkAnswer(true);
  EXPECT_TRUE(hub->Capture());
}

TEST(Hub, RunRereadsTheFactsEachPeriod) {
  boost::asio::io_context io;
  World world;
  Options options;
  options.Installed = [&] { return world.installed.load(); };
  options.LauncherUp = [&] { return world.up.load(); };
  options.Every = std::chrono::milliseconds(5);
  auto hub = Hub::New(std::move(options));
  ASSERT_TRUE(hub->Capture());
  (void)hub->Changed()->TryTake();
  world.installed = false;

  const base::Context ctx = base::Context::Background(io.get_executor()).WithCancel();
  std::optional<base::Result<void>> ran;
  base::Spawn(io.get_executor(), ctx, hub->Run(ctx), [&](base::Result<void> r) { ran = r; });
  base::Spawn(io.get_executor(), ctx,
              [hub, ctx](const base::Context&) -> base::Task<base::Result<void>> {
                const base::Result<void> woke = co_await hub->Changed()->Wait(ctx);
                ctx.Cancel();
                co_return woke;
              });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->has_value()) << "Run ends without an error when its context ends";
  EXPECT_FALSE(hub->Capture());
}

TEST(Hub, HelperSIDPlansTheDesktopAndTheAccount) {
  const std::string user = "S-1-22-1-1000";
  struct Case {
    std::string first_desktop;
    std::optional<base::Error> console;  // none: the user above is signed in
    std::string want_sid;                // empty: the console's error is wanted
    std::string want_desktop;
  } const cases[] = {
      {"", std::nullopt, user, "default"},
      {"", winsession::ErrNobodySignedIn, "S-1-22-1-110", "winlogon"},
      {"winlogon", std::nullopt, "S-1-22-1-110", "winlogon"},
      {"default", winsession::ErrNobodySignedIn, "", "default"},
  };
  for (const Case& c : cases) {
    Options options;
    options.FirstDesktop = c.first_desktop;
    options.ConsoleUserSID = [&]() -> base::Result<std::string> {
      if (c.console) return base::Fail(*c.console);
      return user;
    };
    // The account of the sign-in screen, whoever is signed in.
    options.SignInSID = []() -> base::Result<std::string> { return std::string("S-1-22-1-110"); };
    auto hub = Hub::New(std::move(options));
    const base::Result<std::string> sid = hub->HelperSID();
    EXPECT_EQ(hub->PlannedDesktop(), c.want_desktop) << c.first_desktop;
    if (c.want_sid.empty()) {
      ASSERT_FALSE(sid.has_value());
      EXPECT_TRUE(base::Is(sid.error(), winsession::ErrNobodySignedIn));
    } else {
      ASSERT_TRUE(sid.has_value()) << sid.error().Message();
      EXPECT_EQ(*sid, c.want_sid);
    }
  }
}

TEST(Hub, HelperSIDPassesOtherConsoleFailuresOn) {
  const base::Error broken("the console cannot be read");
  Options options;
  options.ConsoleUserSID = [&]() -> base::Result<std::string> { return base::Fail(broken); };
  auto hub = Hub::New(std::move(options));
  const base::Result<std::string> sid = hub->HelperSID();
  ASSERT_FALSE(sid.has_value());
  EXPECT_TRUE(base::Is(sid.error(), broken));
  EXPECT_TRUE(hub->PlannedDesktop().empty()) << "nothing is planned on a failure";
}

}  // namespace
}  // namespace velmora::winscreen
