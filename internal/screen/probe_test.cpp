#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "internal/screen/screen.h"
#include "internal/screen/test_greeter.h"
#include "tests/testkit/netns.h"
#include "tests/testkit/run.h"

namespace velmora::screen {
namespace {

using std::chrono::milliseconds;
using testing::Greeter;

// Probes target on a fresh io_context, bounded by the given time rather than the 3 s limit.
Kind ProbeWithin(const std::string& target, milliseconds bound) {
  boost::asio::io_context io;
  const base::Context ctx = base::Context::Background(io.get_executor()).WithTimeout(bound);
  return testkit::RunTask(io, Probe(ctx, target));
}

TEST(Probe, AnswersByTheGreeting) {
  const struct {
    const char* name;
    std::string greeting;
    bool close_after;
    Kind want;
  } cases[] = {
      {"version 3.8", "RFB 003.008\n", false, Kind::Vnc},
      {"version 3.3, then closed", "RFB 003.003\n", true, Kind::Vnc},
      {"more than the greeting", "RFB 003.008\nsecurity types", false, Kind::Vnc},
      {"short version form", "RFB 3.8\n", false, Kind::Unknown},
      {"short version form, then closed", "RFB 3.8\n", true, Kind::Unknown},
      {"no newline", "RFB 003.008 ", false, Kind::Unknown},
      {"not digits", "RFB 003.00x\n", false, Kind::Unknown},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", false, Kind::Unknown},
      {"silence", "", false, Kind::Unknown},
      {"closed at once", "", true, Kind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Greeter server("127.0.0.1", c.greeting, c.close_after);
    EXPECT_EQ(ProbeWithin("127.0.0.1:" + std::to_string(server.Port()), milliseconds(300)), c.want);
    EXPECT_EQ(server.Accepted(), 1);
  }
}

TEST(Probe, TargetsAndTheirHosts) {
  const Greeter v4("127.0.0.1", "RFB 003.008\n");
  const Greeter v6("::1", "RFB 003.008\n");
  const std::string p4 = std::to_string(v4.Port());
  // A port nobody listens on: one just freed.
  const std::string closed = [] {
    const Greeter gone("127.0.0.1", "");
    return std::to_string(gone.Port());
  }();
  const struct {
    std::string target;
    Kind want;
  } cases[] = {
      {"localhost:" + p4, Kind::Vnc},
      {"127.0.0.1:" + p4, Kind::Vnc},
      {"[::1]:" + std::to_string(v6.Port()), Kind::Vnc},
      {"127.0.0.1:" + closed, Kind::None},
      {"127.0.0.1", Kind::None},
      {"127.0.0.1:0", Kind::None},
      {"127.0.0.1:65536", Kind::None},
      {"", Kind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(ProbeWithin(c.target, milliseconds(2000)), c.want);
  }
}

// A VNC server on an address of this computer that is not loopback is never read.
TEST(Probe, APeerOffTheLoopbackAddressAnswersNone) {
  const std::string name = "vscreen-p-" + std::to_string(::getpid());
  auto netns = testkit::Netns::Make(name);
  if (!netns) GTEST_SKIP() << "no network namespace for the address: " << netns.error().Message();
  // An address of this computer's own that is no loopback address, though lo carries it.
  const auto added = (*netns)->Ip({"addr", "add", "10.213.7.1/32", "dev", "lo"});
  ASSERT_TRUE(added) << added.error().Message();
  Kind answer = Kind::Vnc;
  bool accepted = false;
  const auto ran = (*netns)->Run([&] {
    const Greeter server("10.213.7.1", "RFB 003.008\n");
    answer = ProbeWithin("10.213.7.1:" + std::to_string(server.Port()), milliseconds(2000));
    accepted = server.AcceptedOne();
  });
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(answer, Kind::None);
  EXPECT_TRUE(accepted) << "the connection was made, and closed unread";
}

TEST(TargetPort, PortsAndSplitErrors) {
  const struct {
    std::string_view target;
    std::string want;  // the port, or the error's text
  } cases[] = {
      {"127.0.0.1:5900", "5900"},
      {"[::1]:1", "1"},
      {"localhost:65535", "65535"},
      {"127.0.0.1:0", "bad port"},
      {"127.0.0.1:65536", "bad port"},
      {"127.0.0.1:59x0", "bad port"},
      {"127.0.0.1:", "bad port"},
      {"127.0.0.1:+590", "bad port"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:5900", "address ::1:5900: too many colons in address"},
      {"[::1]5900", "address [::1]5900: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]:59[00", "address [::1]:59[00: unexpected '[' in address"},
      {"host]:5900", "address host]:5900: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto port = TargetPort(c.target);
    EXPECT_EQ(port ? std::to_string(*port) : port.error().Message(), c.want) << c.target;
  }
}

}  // namespace
}  // namespace velmora::screen
