#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/screen/screen.h"
#include "internal/screen/test_greeter.h"
#include "tests/testkit/netns.h"
#include "tests/testkit/run.h"

namespace velmora::screen {
namespace {

using testing::Greeter;

// A process folder of its own, laid out as /proc.
class ProcessFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Process(const std::string& pid, const std::optional<std::string>& cmdline) {
    std::filesystem::create_directories(root_ + "/" + pid);
    if (cmdline) std::ofstream(root_ + "/" + pid + "/cmdline", std::ios::binary) << *cmdline;
  }

  std::string root_;
};

using namespace std::string_literals;

TEST_F(ProcessFolder, FindX11vncReadsTheCommandLines) {
  Process("12", "/usr/bin/x11vnc\0-display\0:0\0-forever\0"s);
  Process("13", "x11vnc\0-display\0:0\0"s);
  Process("14", "/opt/x11vnc/x11vnc\0--many"s);
  Process("15", "/usr/bin/x11vnc-wrapper\0-forever\0"s);
  Process("16", "/usr/bin/Xvfb\0:1\0-forever\0"s);
  Process("17", ""s);  // a kernel thread
  Process("18", std::nullopt);
  Process("0", "x11vnc\0"s);
  Process("self", "x11vnc\0"s);
  Process("1x", "x11vnc\0"s);
  std::vector<X11vnc> found = FindX11vnc(root_);
  std::ranges::sort(found, {}, &X11vnc::PID);
  EXPECT_EQ(found, (std::vector<X11vnc>{{12, true}, {13, false}, {14, true}}));
  EXPECT_EQ(FindX11vnc(root_ + "/missing"), std::vector<X11vnc>{});
}

// Check's outcomes with a counted probe that answers as told.
class Checked : public ProcessFolder {
 protected:
  Report Run(const std::string& target, Kind answer) {
    boost::asio::io_context io;
    const base::Context ctx = base::Context::Background(io.get_executor());
    ProbeFunc probe = [this, answer](const base::Context&, std::string probed) -> base::Task<Kind> {
      probed_.push_back(probed);
      co_return answer;
    };
    return testkit::RunTask(io, Check(ctx, root_, target, probe));
  }
  static std::string Text(const Report& report) {
    std::ostringstream out;
    report.Write(out);
    return out.str();
  }
  std::vector<std::string> probed_;
};

constexpr std::string_view kHelp =
    "\n"
    "How to show this screen:\n"
    "\n"
    "  A. The screen server TightVNC: the velmora installer installs it and sets it up to answer\n"
    "     on 127.0.0.1:5900 only. A VNC server of your own on 127.0.0.1:5900 is used instead, if\n"
    "     you prefer; it must listen on 127.0.0.1 only.\n"
    "\n"
    "  B. The system's own capture: the screen helper and the screen launcher of the velmora\n"
    "     package, offered while the service velmora-screen-launcher runs.\n"
    "\n"
    "  Start the screen server: sc.exe start tvnserver (as administrator)\n"
    "  Then check again:  velmora-connect check-screen\n";

TEST_F(Checked, AVncServerOnLoopbackIsFine) {
  const Greeter server("127.0.0.1", "RFB 003.008\n");
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());
  const Report report = Run(target, Kind::Vnc);
  EXPECT_EQ(probed_, std::vector{target});
  EXPECT_TRUE(report.Probed);
  EXPECT_EQ(report.Answer, Kind::Vnc);
  EXPECT_FALSE(report.PortsErr);
  EXPECT_TRUE(report.OnNetwork.empty());
  EXPECT_EQ(report.Code(), 0);
  EXPECT_EQ(Text(report), "Screen server (" + target + "):\n  OK: a VNC server answers\n");
}

TEST_F(Checked, NothingAnswering) {
  const Report report = Run("127.0.0.1:1", Kind::None);
  EXPECT_EQ(report.Code(), 1);
  EXPECT_EQ(Text(report),
            "Screen server (127.0.0.1:1):\n"
            "  PROBLEM: nothing answers\n"
            "  next: Start the screen server (sc.exe start tvnserver, as administrator); if it is "
            "missing, run the velmora installer again: it installs and starts the screen server "
            "(TightVNC).\n" +
                std::string(kHelp));
}

TEST_F(Checked, ATargetWithoutAPortIsProbedAndItsPortsUnknown) {
  boost::asio::io_context io;
  const base::Context ctx = base::Context::Background(io.get_executor());
  const Report report = testkit::RunTask(io, Check(ctx, root_, "127.0.0.1", Probe));
  ASSERT_TRUE(report.PortsErr);
  EXPECT_EQ(report.PortsErr->Message(), "address 127.0.0.1: missing port in address");
  EXPECT_TRUE(report.Probed);
  EXPECT_EQ(report.Answer, Kind::None);
  EXPECT_EQ(report.Code(), 1);
  EXPECT_EQ(Text(report),
            "Screen server (127.0.0.1):\n"
            "  PROBLEM: nothing answers\n"
            "  next: Start the screen server (sc.exe start tvnserver, as administrator); if it is "
            "missing, run the velmora installer again: it installs and starts the screen server "
            "(TightVNC).\n"
            "  could not check whether it is open to the network\n"
            "  next: The list of listening ports could not be read; run the command again in a "
            "terminal opened as administrator.\n" +
                std::string(kHelp));
}

TEST_F(Checked, AnX11vncWithoutForeverIsNotConnectedTo) {
  Process("4242", "/usr/bin/x11vnc\0-display\0:0\0"s);
  Process("4243", "/usr/bin/x11vnc\0-forever\0"s);
  const Report report = Run("127.0.0.1:5900", Kind::Vnc);
  EXPECT_TRUE(probed_.empty());
  EXPECT_FALSE(report.Probed);
  EXPECT_EQ(report.Code(), 4);
  EXPECT_EQ(Text(report),
            "Screen server (127.0.0.1:5900):\n"
            "  not checked by connecting: an x11vnc without -forever would stop after it\n"
            "  PROBLEM: x11vnc runs without -forever\n"
            "  next: x11vnc runs without -forever, so it stops after the first session: restart "
            "it with -forever (the full line is in the README).\n");
}

// A VNC server on every address, and one that is not VNC on the network as well: the warning.
TEST_F(Checked, AScreenServerOnTheNetworkIsWarnedOf) {
  const std::string name = "vscreen-c-" + std::to_string(::getpid());
  auto netns = testkit::Netns::Make(name);
  if (!netns) GTEST_SKIP() << "no network namespace for the listener: " << netns.error().Message();
  std::optional<Report> report;
  std::string port;
  const auto ran = (*netns)->Run([&] {
    const Greeter server("0.0.0.0", "RFB 003.008\n");
    port = std::to_string(server.Port());
    report = Run("127.0.0.1:" + port, Kind::Vnc);
  });
  ASSERT_TRUE(ran) << ran.error().Message();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Code(), 3);
  const std::string bang(78, '!');
  EXPECT_EQ(Text(*report),
            "Screen server (127.0.0.1:" + port +
                "):\n"
                "  OK: a VNC server answers\n" +
                bang + "\n" +
                "!! WARNING: your screen server listens on the network, not only on this "
                "computer:\n"
                "!!   0.0.0.0:" +
                port +
                "\n"
                "!! Anyone who can reach this computer and guess the VNC password sees your "
                "screen.\n"
                "!! next: Your screen server can be reached from the network: restart it so it "
                "listens on 127.0.0.1 only (x11vnc: add -localhost).\n"
                "!! The connector itself only ever uses 127.0.0.1; it never opens a port or "
                "changes the firewall.\n" +
                bang + "\n");
}

TEST(ReportCode, TheFirstThatApplies) {
  const Listener exposed{.Addr = boost::asio::ip::make_address("0.0.0.0"), .Port = 5900, .UID = -1};
  const auto report = [](Kind answer, bool probed, std::vector<Listener> on_network, bool ports_err,
                         std::vector<X11vnc> x11vnc) {
    Report r;
    r.Answer = answer;
    r.Probed = probed;
    r.OnNetwork = std::move(on_network);
    if (ports_err) r.PortsErr = base::Error("the socket table could not be read");
    r.X11vncFound = std::move(x11vnc);
    return r;
  };
  const struct {
    const char* name;
    Report report;
    int want;
  } cases[] = {
      {"all fine", report(Kind::Vnc, true, {}, false, {{1, true}}), 0},
      {"not probed, nothing else", report(Kind::None, false, {}, false, {}), 0},
      {"on the network, no -forever, no VNC",
       report(Kind::None, true, {exposed}, true, {{1, false}}), 3},
      {"no -forever, no VNC", report(Kind::None, true, {}, true, {{1, false}}), 4},
      {"unknown, ports unknown", report(Kind::Unknown, true, {}, true, {}), 1},
      {"VNC, ports unknown", report(Kind::Vnc, true, {}, true, {}), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.report.Code(), c.want) << c.name;
}

TEST(Choice, NamesInTheirOrder) {
  const std::vector<std::string_view> names(ChoiceNames().begin(), ChoiceNames().end());
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"auto", "own", "vnc", "rdp", "gnome-rdp", "x11vnc",
                                           "krdp", "wayvnc", "capture", "tightvnc"}));
  EXPECT_TRUE(ValidChoice("x11vnc"));
  EXPECT_FALSE(ValidChoice("X11vnc"));
  EXPECT_FALSE(ValidChoice(""));
  EXPECT_FALSE(ValidChoice("auto "));
}

}  // namespace
}  // namespace velmora::screen
