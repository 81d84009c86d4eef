// The fixtures of the commands' tests: a state folder of the test's own, a record that writes
// to strings and counts the service's stops and starts, and answers for the fake server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/velmora-connect/check.h"
#include "cmd/velmora-connect/console.h"
#include "cmd/velmora-connect/proxy.h"
#include "cmd/velmora-connect/reach.h"
#include "cmd/velmora-connect/screenuse.h"
#include "cmd/velmora-connect/server.h"
#include "cmd/velmora-connect/startup.h"
#include "cmd/velmora-connect/support.h"
#include "cmd/velmora-connect/unlink.h"
#include "internal/enrol/errors.h"
#include "internal/service/control.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/netns.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/test_ca.h"

namespace velmora::connect::commandstest {

using namespace std::chrono_literals;
using testkit::ScriptedAnswer;

inline store::Config Cfg(std::string server, std::string device = {}, bool paused = false) {
  store::Config c;
  c.Server = std::move(server);
  c.Target = "127.0.0.1:5900";
  c.DeviceID = std::move(device);
  c.Paused = paused;
  return c;
}

class Commands : public ::testing::Test {
 public:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    a_.layout.Dir = root_ + "/velmora-connect";
    a_.out = &out_;
    a_.errOut = &err_;
    a_.in = &in_;
    a_.isRoot = true;
    a_.version = "1.75.0";
    a_.stopService = [this]() -> base::Result<void> {
      ++stops_;
      return {};
    };
    a_.startService = [this]() -> base::Result<void> {
      ++starts_;
      return {};
    };
    a_.osName = [] { return std::string("windows 11 Pro"); };
    // Nothing outside this computer unless a test says so.
    a_.limits.internet = 300ms;
    a_.limits.dns = 300ms;
    a_.limits.reach = 2s;
    a_.limits.proxy = 300ms;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void SetUpFolder() { ASSERT_TRUE(a_.layout.CreatePrivateDir()); }
  void WriteConfig(const store::Config& config) {
    const auto saved = store::SaveConfig(a_.layout, config);
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  std::optional<store::Config> Config() const {
    auto config = store::LoadConfig(a_.layout);
    return config ? *config : std::nullopt;
  }
  bool Has(std::string_view name) const { return std::filesystem::exists(a_.layout.Path(name)); }

  int Run(int (*handler)(Args, app), Args args) {
    out_.str("");
    err_.str("");
    return handler(std::move(args), a_);
  }
  int RunCtx(base::Task<int> (*handler)(Args, app, base::Context), Args args) {
    out_.str("");
    err_.str("");
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor()).WithCancel();
    auto done =
        boost::asio::co_spawn(io, handler(std::move(args), a_, ctx), boost::asio::use_future);
    io.run();
    return done.get();
  }

  std::string root_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  app a_;
  int stops_ = 0, starts_ = 0;
};

inline ScriptedAnswer Json(int status, std::string body,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.delay = delay;
  return answer;
}

class Proxy : public Commands {
 public:
  void SetUp() override {
    Commands::SetUp();
    SetUpFolder();
    a_.stdinIsTerminal = [this] { return terminal_; };
  }
  int Run(Args args, std::string input = "") {
    in_.str(std::move(input));
    in_.clear();
    return RunCtx(proxy, std::move(args));
  }
  std::string Stored() const {
    auto stored = store::LoadProxy(a_.layout);
    return stored && *stored ? std::string((*stored)->Text().View()) : "";
  }
  bool terminal_ = false;
};

constexpr std::string_view kInfo = R"({"protocols":[1],"min_connector":"1.0.0"})";

}  // namespace velmora::connect::commandstest
