#include "cmd/velmora-connect/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/velmora-connect/recover.h"
#include "internal/service/control.h"
#include "internal/svcswitch/fake_manager.h"
#include "internal/winacl/acl.h"
#include "internal/winacl/describe.h"

namespace velmora::connect {
namespace {

using svcswitch::testing::FakeManager;
using svcswitch::testing::FakeService;

const std::string kLauncher = "velmora-screen-launcher";

std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

app Record(std::ostream& out, std::ostream& err, bool root) {
  app a;
  a.out = &out;
  a.errOut = &err;
  a.isRoot = root;
  return a;
}
const std::string kConnector = "velmora-connect";

// An install folder of its own with version A installed and running, and version B's package,
// whose copy of the connector runs the transaction.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmp = ::testing::TempDir() + "velmora-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmp.data()), nullptr);
    tmp_ = tmp;
    root_ = tmp_ + "/velmora-connect";
    Package("A", true);
    Package("B", true);
    manager_ = std::make_shared<FakeManager>();
    manager_->services[kLauncher] = {.running = true, .program = Program("A", kLauncherExe)};
    manager_->services[kConnector] = {.running = true, .program = Program("A", kConnectorExe)};
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  static constexpr std::string_view kConnectorExe = "velmora-connect.exe";
  static constexpr std::string_view kLauncherExe = "velmora-screen-launcher.exe";

  std::string Program(std::string_view version, std::string_view exe) const {
    return root_ + "/versions/" + std::string(version) + "/" + std::string(exe);
  }
  std::string Journal() const { return root_ + "/update-journal.json"; }

  void Package(const std::string& version, bool launcher) const {
    const std::string dir = root_ + "/versions/" + version;
    std::filesystem::create_directories(dir);
    std::string manifest;
    std::vector<std::string> names = {std::string(kConnectorExe)};
    if (launcher) names.insert(names.end(), {std::string(kLauncherExe), "velmora-screen.exe"});
    for (const std::string& name : names) {
      std::ofstream(dir + "/" + name) << version << " " << name << "\n";
      manifest += pkgmanifest::sumFile(dir + "/" + name).value() + "  " + name + "\n";
    }
    std::ofstream(dir + "/manifest.sha256") << manifest;
  }

  updateSystem System(const std::string& program_dir) const {
    auto manager = manager_;
    return {
        .elevated = [] { return true; },
        .installDir = root_,
        .programDir = program_dir,
        .snapshot = [manager](const std::vector<std::string>& names)
            -> base::Result<std::set<std::string>> {
          std::set<std::string> present;
          for (const std::string& name : names) {
            if (manager->services.contains(name)) present.insert(name);
          }
          return present;
        },
        .checkNotWritable = [](const std::string& path) -> base::Result<void> {
          const auto described = winacl::DescribePath(path);
          if (!described)
            return base::Fail("read the access list of {}: {}", path, described.error());
          if (auto ok = winacl::CheckNotWritable(*described); !ok) {
            return base::Fail(svcswitch::SecurityError(base::Errorf("{}: {}", path, ok.error())));
          }
          return {};
        },
        .manager = manager_,
    };
  }
  updateSystem System() const { return System(root_ + "/versions/B"); }

  std::unique_ptr<Update> Begun() const {
    auto update = Update::Begin(System());
    EXPECT_TRUE(update) << update.error().Message();
    return update ? std::move(*update) : nullptr;
  }

  void WriteJournal(const std::string& text) const {
    std::ofstream(Journal()) << text;
    ::chmod(Journal().c_str(), 0600);
  }
  std::string StopJournal() const {
    return svcswitch::Marshal({.Phase = "stop",
                               .Services = {{.Name = kLauncher},
                                            {.Name = kConnector,
                                             .Existed = true,
                                             .Running = true,
                                             .Program = Program("A", kConnectorExe)}}});
  }

  static bool LockFree(const std::string& path) { return updateLock::acquire(path).has_value(); }

  std::string tmp_;
  std::string root_;
  std::shared_ptr<FakeManager> manager_;
};

TEST_F(UpdateTest, BeginRefusesWhatMustNotStart) {
  struct Case {
    std::string name;
    std::function<void(updateSystem&)> arrange;
    std::string error;
  };
  // {root} stands for each case's install folder.
  const std::string wrong =
      "this program does not run from {root}/versions; the installer runs its copy in that folder";
  const Case cases[] = {
      {"not elevated", [](updateSystem& s) { s.elevated = [] { return false; }; },
       service::ErrNotElevated.Message()},
      {"a journal", [&](updateSystem&) { WriteJournal(StopJournal()); },
       ErrUnfinishedUpdate.Message()},
      {"a wrong folder", [&](updateSystem& s) { s.programDir = tmp_ + "/elsewhere/B"; }, wrong},
      {"two levels deep",
       [&](updateSystem& s) {
         std::filesystem::create_directories(root_ + "/versions/B/sub");
         s.programDir = root_ + "/versions/B/sub";
       },
       wrong},
      {"the install folder itself", [&](updateSystem& s) { s.programDir = root_; }, wrong},
      {"a changed package",
       [&](updateSystem&) { std::ofstream(Program("B", kConnectorExe)) << "changed"; },
       "velmora-connect.exe does not match the package's manifest (it was changed or only "
       "partly copied)"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    updateSystem sys = System();
    c.arrange(sys);
    const auto update = Update::Begin(sys);
    ASSERT_FALSE(update) << c.name;
    std::string want = c.error;
    if (const auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root_);
    EXPECT_EQ(update.error().Message(), want) << c.name;
    EXPECT_TRUE(manager_->calls.empty()) << c.name;
    if (c.name == "not elevated") {
      EXPECT_FALSE(std::filesystem::exists(root_ + "/update.lock"));
    }
  }
}

TEST_F(UpdateTest, OneTransactionOrRecoveryAtATime) {
  auto first = Begun();
  ASSERT_TRUE(first);
  const auto second = Update::Begin(System());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrUpdateRunning));
  EXPECT_EQ(second.error().Message(), "another update of velmora is running");
  first->Close();
  // The lock file stays, owner-only, and is opened again.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Begun());

  // A link in its place is never followed.
  std::filesystem::remove(root_ + "/update.lock");
  std::filesystem::create_symlink(tmp_ + "/elsewhere", root_ + "/update.lock");
  const auto linked = updateLock::acquire(root_ + "/update.lock");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Message().starts_with("the update lock: open "))
      << linked.error().Message();
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/elsewhere"));
}

TEST_F(UpdateTest, BeginLooksAtTheJournalAgainUnderTheLock) {
  // A journal that an undo kept while this Begin waited for its turn.
  updateSystem sys = System();
  sys.beforeLock = [&] { WriteJournal(StopJournal()); };
  const auto update = Update::Begin(sys);
  ASSERT_FALSE(update);
  EXPECT_TRUE(base::Is(update.error(), ErrUnfinishedUpdate));
  EXPECT_TRUE(LockFree(root_ + "/update.lock"));
  // The journal left as it was, with the record of version A.
  EXPECT_EQ(svcswitch::ParseJournal(Read(Journal())).value().Services[1].Program,
            Program("A", kConnectorExe));
}

TEST_F(UpdateTest, AnUpdateFromAToBIsJournalledMadeFinalAndTidied) {
  Package("C", false);
  std::ofstream(root_ + "/velmora-connect.exe") << "loose";
  std::ofstream(root_ + "/versions/notes.txt") << "a file stays";
  auto update = Begun();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->Stop());
  EXPECT_EQ(svcswitch::ParseJournal(Read(Journal())).value(),
            (svcswitch::Journal{.Phase = "stop",
                                .Services = {{.Name = kLauncher,
                                              .Existed = true,
                                              .Running = true,
                                              .Program = Program("A", kLauncherExe)},
                                             {.Name = kConnector,
                                              .Existed = true,
                                              .Running = true,
                                              .Program = Program("A", kConnectorExe)}}}));
  update->SetLinked(false);
  ASSERT_TRUE(update->Cut());
  EXPECT_EQ(manager_->services[kLauncher],
            (FakeService{.running = true, .program = Program("B", kLauncherExe)}));
  EXPECT_EQ(manager_->services[kConnector],
            (FakeService{.running = false, .program = Program("B", kConnectorExe)}));
  ASSERT_TRUE(update->Commit());
  EXPECT_FALSE(std::filesystem::exists(Journal()));
  EXPECT_TRUE(update->Finish().empty());
  EXPECT_EQ(Names(root_ + "/versions"), (std::set<std::string>{"A", "B", "notes.txt"}));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/velmora-connect.exe"));
  update->Close();
  EXPECT_TRUE(LockFree(root_ + "/update.lock"));
}

TEST_F(UpdateTest, UndoPutsTheServicesBackAndRemovesTheJournal) {
  auto update = Begun();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->Stop());
  ASSERT_TRUE(update->Cut());
  ASSERT_TRUE(update->Undo());
  EXPECT_EQ(manager_->services[kConnector],
            (FakeService{.running = true, .program = Program("A", kConnectorExe)}));
  EXPECT_FALSE(std::filesystem::exists(Journal()));

  // One that cannot be put back keeps its journal for recover.
  update->Close();
  update = Begun();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->Stop());
  ASSERT_TRUE(update->Cut());
  manager_->FailNext("Register", kConnector, base::Error("boom"));
  const auto undone = update->Undo();
  ASSERT_FALSE(undone);
  EXPECT_TRUE(base::Is(undone.error(), ErrUndoIncomplete));
  EXPECT_EQ(undone.error().Message(),
            "the undo of an update is incomplete: point velmora-connect back at " +
                Program("A", kConnectorExe) + ": boom");
  EXPECT_TRUE(std::filesystem::exists(Journal()));
}

TEST_F(UpdateTest, APackageWithoutTheLauncherRemovesItsService) {
  std::filesystem::remove_all(root_ + "/versions/B");
  Package("B", false);
  auto update = Begun();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->carries(), pkgmanifest::Carries{});
  // Its programs are not checked: a writable launcher file of no package does not matter.
  std::ofstream(root_ + "/versions/B/velmora-screen-launcher.exe") << "stray";
  ::chmod((root_ + "/versions/B/velmora-screen-launcher.exe").c_str(), 0666);
  ASSERT_TRUE(update->Stop());
  update->SetLinked(true);
  ASSERT_TRUE(update->Cut());
  EXPECT_FALSE(manager_->services.contains(kLauncher));
  EXPECT_TRUE(manager_->services[kConnector].running);
}

TEST_F(UpdateTest, AFailedSecurityCheckDisablesBothAndLeavesNoJournal) {
  auto update = Begun();
  ASSERT_TRUE(update);
  ::chmod(Program("B", kConnectorExe).c_str(), 0666);
  const auto stopped = update->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(svcswitch::IsSecurityError(stopped.error()));
  for (const std::string& name : {kLauncher, kConnector}) {
    EXPECT_FALSE(manager_->services[name].running) << name;
    EXPECT_TRUE(manager_->services[name].disabled) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(UpdateTest, ASecurityOutcomeStaysRecordedUntilBothAreDisabled) {
  auto update = Begun();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->Stop());
  manager_->FailNext("Disable", kConnector, base::Error("boom"));
  const auto disabled = update->Disable();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message(), "disable velmora-connect: boom");
  EXPECT_EQ(svcswitch::ParseJournal(Read(Journal())).value().Phase, "secure");
  update->Close();

  std::ostringstream out;
  ASSERT_TRUE(Recover(out, System()));
  EXPECT_EQ(out.str(),
            "a security outcome was kept: the connector and the screen launcher stay stopped "
            "and disabled\n");
  EXPECT_TRUE(manager_->services[kConnector].disabled);
  EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(UpdateTest, RecoverPutsAnInterruptedUpdateBack) {
  std::ostringstream out;
  ASSERT_TRUE(Recover(out, System()));
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(manager_->calls.empty());

  // Killed after the cut: B registered, nothing running.
  manager_->services[kLauncher] = {.program = Program("B", kLauncherExe)};
  manager_->services[kConnector] = {.program = Program("B", kConnectorExe)};
  WriteJournal(StopJournal());
  std::ofstream(root_ + "/.update-journal.json.tmp-123") << "half";
  ASSERT_TRUE(Recover(out, System()));
  EXPECT_EQ(out.str(), "an unfinished update was put back: the previous version runs\n");
  EXPECT_FALSE(manager_->services.contains(kLauncher));
  EXPECT_EQ(manager_->services[kConnector],
            (FakeService{.running = true, .program = Program("A", kConnectorExe)}));
  // No journal and no temporary of it are left.
  EXPECT_EQ(Names(root_), (std::set<std::string>{"update.lock", "versions"}));
}

TEST_F(UpdateTest, RecoverActsOnNoJournalItCannotTrust) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"writable by others",
       [&] {
         WriteJournal(StopJournal());
         ::chmod(Journal().c_str(), 0666);
       },
       "the update journal is not trusted: "},
      {"a program elsewhere",
       [&] {
         WriteJournal(
             R"({"phase":"stop","services":[{"name":"velmora-connect","existed":true,"program":"/tmp/x.exe"}]})");
       },
       "the update journal is not trusted: the update journal names \"/tmp/x.exe\", which is "
       "outside the install folder's versions"},
      {"another service", [&] { WriteJournal(R"({"phase":"stop","services":[{"name":"sshd"}]})"); },
       "the update journal names the service \"sshd\", which is not velmora's"},
      {"a link",
       [&] {
         WriteJournal(StopJournal());
         std::filesystem::rename(Journal(), root_ + "/real.json");
         std::filesystem::create_symlink(root_ + "/real.json", Journal());
       },
       "the update journal is not trusted: "},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.arrange();
    std::ostringstream out, err;
    const int code = recoverWith({}, Record(out, err, true), System());
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_TRUE(err.str().starts_with("error: " + c.error)) << c.name << ": " << err.str();
    EXPECT_TRUE(manager_->calls.empty()) << c.name;
    EXPECT_TRUE(std::filesystem::exists(Journal()) || std::filesystem::is_symlink(Journal()));
  }
}

TEST_F(UpdateTest, TheRecoverCommand) {
  std::ostringstream out, err;
  const auto run = [&](Args args, bool root) {
    out.str("");
    err.str("");
    return recoverWith(std::move(args), Record(out, err, root), System());
  };
  EXPECT_EQ(run({"now"}, true), 2);
  EXPECT_EQ(err.str(), "error: recover takes no arguments\n");
  EXPECT_EQ(run({}, false), 1);
  EXPECT_EQ(err.str(),
            "error: recovering an update needs administrator rights. Open a terminal as "
            "administrator and run: velmora-connect recover\n");

  WriteJournal(StopJournal());
  {
    // Two at once: the second finds the lock taken.
    auto held = updateLock::acquire(root_ + "/update.lock");
    ASSERT_TRUE(held);
    EXPECT_EQ(run({}, true), 1);
    EXPECT_EQ(err.str(), "error: another update of velmora is running\n");
  }
  manager_->FailNext("Start", kConnector, base::Error("boom"), 3);
  EXPECT_EQ(run({}, true), 3);
  EXPECT_EQ(err.str(),
            "error: the undo of an update is incomplete: start velmora-connect again: boom\n");
  EXPECT_TRUE(std::filesystem::exists(Journal()));
  EXPECT_EQ(run({}, true), 0);
  EXPECT_EQ(out.str(), "an unfinished update was put back: the previous version runs\n");
  EXPECT_EQ(run({}, true), 0);
  EXPECT_EQ(out.str(), "");
}

TEST_F(UpdateTest, APreviousProgramOthersCanChangeIsNotPointedBackAt) {
  manager_->services[kConnector] = {.program = Program("B", kConnectorExe)};
  WriteJournal(StopJournal());
  ::chmod(Program("A", kConnectorExe).c_str(), 0666);
  std::ostringstream out;
  const auto recovered = Recover(out, System());
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(base::Is(recovered.error(), ErrUndoIncomplete));
  EXPECT_EQ(manager_->services[kConnector].program, Program("B", kConnectorExe));
  EXPECT_FALSE(manager_->services[kConnector].running);
  EXPECT_TRUE(std::filesystem::exists(Journal()));
}

}  // namespace
}  // namespace velmora::connect
