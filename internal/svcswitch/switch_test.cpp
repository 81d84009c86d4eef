#include "internal/svcswitch/switch.h"

#include <gtest/gtest.h>

#include "internal/svcswitch/fake_manager.h"

namespace velmora::svcswitch {
namespace {

using testing::FakeManager;
using testing::FakeService;

const std::string kLauncher(kLauncherService);
const std::string kConnector(kConnectorService);
const std::string kOldLauncher = "/opt/velmora-connect/versions/A/velmora-screen-launcher.exe";
const std::string kOldConnector = "/opt/velmora-connect/versions/A/velmora-connect.exe";
const std::string kNewLauncher = "/opt/velmora-connect/versions/B/velmora-screen-launcher.exe";
const std::string kNewConnector = "/opt/velmora-connect/versions/B/velmora-connect.exe";

const base::Error kBoom("boom");

std::vector<Target> NewTargets(bool launcher = true) {
  return {{.Name = kLauncher, .Exe = launcher ? kNewLauncher : "", .Start = true},
          {.Name = kConnector, .Exe = kNewConnector, .Start = true}};
}

std::set<std::string> Present(const FakeManager& m) {
  std::set<std::string> present;
  for (const auto& [name, service] : m.services) present.insert(name);
  return present;
}

// Both services of version A, running.
FakeManager RunningA() {
  FakeManager m;
  m.services[kLauncher] = {.running = true, .program = kOldLauncher};
  m.services[kConnector] = {.running = true, .program = kOldConnector};
  return m;
}

Switch Make(FakeManager& m, std::vector<Target> targets = NewTargets(), ProgramCheck check = {}) {
  auto sw = Switch::New(m, std::move(targets), Present(m), std::move(check));
  EXPECT_TRUE(sw) << sw.error().Message();
  m.calls.clear();
  return std::move(*sw);
}

TEST(Switch, StopsCutsAndStartsInTargetOrder) {
  FakeManager m = RunningA();
  Switch sw = Make(m);
  ASSERT_TRUE(sw.Stop());
  sw.SetStart(kConnector, false);  // an unlinked computer
  ASSERT_TRUE(sw.Cut());
  EXPECT_EQ(m.calls, (std::vector<std::string>{"Stop " + kLauncher, "Stop " + kConnector,
                                               "Register " + kLauncher + " " + kNewLauncher,
                                               "Register " + kConnector + " " + kNewConnector,
                                               "Start " + kLauncher}));
  EXPECT_EQ(m.services[kLauncher], (FakeService{.running = true, .program = kNewLauncher}));
  EXPECT_EQ(m.services[kConnector], (FakeService{.running = false, .program = kNewConnector}));
  EXPECT_EQ(sw.PreviousPrograms(), (std::vector<std::string>{kOldLauncher, kOldConnector}));
}

TEST(Switch, ACutWithoutTheLauncherRemovesItsServiceOrLeavesNoneAlone) {
  FakeManager with = RunningA();
  Switch sw = Make(with, NewTargets(false));
  ASSERT_TRUE(sw.Stop());
  ASSERT_TRUE(sw.Cut());
  EXPECT_FALSE(with.services.contains(kLauncher));

  FakeManager without;
  without.services[kConnector] = {.program = kOldConnector};
  Switch first = Make(without, NewTargets(false));
  ASSERT_TRUE(first.Stop());
  ASSERT_TRUE(first.Cut());
  for (const std::string& call : without.calls) EXPECT_EQ(call.find(kLauncher), std::string::npos);
}

TEST(Switch, AFailedRegisterAfterTheCutBeganPutsBothBack) {
  // The connector existed and ran; the launcher is new with this version.
  FakeManager m;
  m.services[kConnector] = {.running = true, .program = kOldConnector};
  Switch sw = Make(m);
  ASSERT_TRUE(sw.Stop());
  m.FailNext("Register", kLauncher, kBoom);
  const auto cut = sw.Cut();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "register velmora-screen-launcher: boom");
  EXPECT_TRUE(base::Is(cut.error(), kBoom));
  // Both targets handled, though the cut reached only the first.
  EXPECT_FALSE(m.services.contains(kLauncher));
  EXPECT_EQ(m.services[kConnector], (FakeService{.running = true, .program = kOldConnector}));
  EXPECT_EQ(m.calls.back(), "Start " + kConnector);
}

TEST(Switch, AServiceThatWillNotStartAgainGetsThreeAttemptsWithAStopAfterEach) {
  FakeManager m = RunningA();
  Switch sw = Make(m);
  ASSERT_TRUE(sw.Stop());
  m.FailNext("Start", kLauncher, kBoom);  // the cut's own start
  m.FailNext("Start", kLauncher, base::Error("would not start"), 3);
  const auto cut = sw.Cut();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "start velmora-screen-launcher: boom\n"
            "start velmora-screen-launcher again: would not start");
  // After the two stops, the two registers and the failed start: the put-back.
  const std::vector<std::string> restore(m.calls.begin() + 5, m.calls.end());
  EXPECT_EQ(restore, (std::vector<std::string>{
                         "Stop " + kLauncher, "Register " + kLauncher + " " + kOldLauncher,
                         "Start " + kLauncher, "Stop " + kLauncher, "Start " + kLauncher,
                         "Stop " + kLauncher, "Start " + kLauncher, "Stop " + kLauncher,
                         "Stop " + kConnector, "Register " + kConnector + " " + kOldConnector,
                         "Start " + kConnector}));
  EXPECT_EQ(m.services[kConnector].program, kOldConnector);
  EXPECT_TRUE(m.services[kConnector].running);
}

TEST(Switch, AFailedStopInAPutBackCountsOnlyForAServiceThatHadNotRun) {
  FakeManager m;
  m.services[kLauncher] = {.running = true, .program = kOldLauncher};
  m.services[kConnector] = {.running = false, .program = kOldConnector};
  Switch sw = Make(m);
  ASSERT_TRUE(sw.Stop());
  ASSERT_TRUE(sw.Cut());
  m.FailNext("Stop", kLauncher, kBoom);
  m.FailNext("Stop", kConnector, kBoom);
  const auto restored = sw.Restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(), "stop velmora-connect: boom");
}

TEST(Switch, AFailedStopPutsBackWhatWasStoppedAndStopsNoFurther) {
  FakeManager m = RunningA();
  Switch sw = Make(m);
  m.FailNext("Stop", kConnector, kBoom);
  const auto stopped = sw.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stop velmora-connect: boom");
  // Both were tried (the failed one is marked too), nothing registered, both run again.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"Stop " + kLauncher, "Stop " + kConnector,
                                               "Stop " + kLauncher, "Start " + kLauncher,
                                               "Stop " + kConnector, "Start " + kConnector}));
}

TEST(Switch, ASecurityFailureInTheCutDisablesInsteadOfPuttingBack) {
  FakeManager m = RunningA();
  Switch sw = Make(m);
  ASSERT_TRUE(sw.Stop());
  m.FailNext("Register", kConnector, SecurityError(base::Error("privileges")));
  m.FailNext("Disable", kLauncher, kBoom);
  const auto cut = sw.Cut();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(IsSecurityError(cut.error()));
  EXPECT_EQ(cut.error().Message(),
            "register velmora-connect: privileges\ndisable velmora-screen-launcher: boom");
  EXPECT_FALSE(m.services[kLauncher].running);
  EXPECT_TRUE(m.services[kConnector].disabled);
  for (const std::string& call : m.calls) EXPECT_NE(call, "Start " + kConnector);
}

TEST(Switch, APreviousProgramThatOthersCanChangeIsNotRunAgain) {
  FakeManager m = RunningA();
  Switch sw = Make(m, NewTargets(), [](const std::string& program) -> base::Result<void> {
    if (program == kOldConnector) return base::Fail(SecurityError(base::Error("writable")));
    return {};
  });
  ASSERT_TRUE(sw.Stop());
  ASSERT_TRUE(sw.Cut());
  const auto restored = sw.Restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(),
            "point velmora-connect back at " + kOldConnector + ": writable");
  EXPECT_TRUE(IsSecurityError(restored.error()));
  EXPECT_FALSE(m.services[kConnector].running);
  EXPECT_NE(m.services[kConnector].program, kOldConnector);
  EXPECT_EQ(m.services[kLauncher], (FakeService{.running = true, .program = kOldLauncher}));
}

TEST(Switch, NewFailsWhenAPresentServiceCannotBeRead) {
  FakeManager m = RunningA();
  m.FailNext("Info", kConnector, kBoom);
  const auto sw = Switch::New(m, NewTargets(), Present(m));
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error().Message(), "read the service velmora-connect: boom");
}

}  // namespace
}  // namespace velmora::svcswitch
