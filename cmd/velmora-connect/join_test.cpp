// join in-process against the fake link server, on a clock that runs a hundred times faster than
// the wall clock: every exit code with what it leaves behind (config.json, device.key,
// screen.key, the request on the server, the service).
#include "cmd/velmora-connect/join.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "tests/linkserver/linkserver.h"

namespace velmora::connect {
namespace {

using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::ScriptedAnswer;

constexpr std::string_view kCode = "7KQ-M2X-9VD";

// Time that runs kScale times faster than the wall clock, so that join's waits of seconds take
// milliseconds while keeping their order and proportions.
class FastClock final : public base::Clock {
 public:
  static constexpr int kScale = 100;
  WallTime Now() const override {
    return start_wall_ + (std::chrono::steady_clock::now() - start_) * kScale;
  }
  TimePoint Steady() const override {
    return start_ + (std::chrono::steady_clock::now() - start_) * kScale;
  }
  Timer AfterFunc(const base::Executor& executor, Duration after,
                  std::function<void()> fn) override {
    return real_.AfterFunc(executor, after / kScale, std::move(fn));
  }

 private:
  const TimePoint start_ = std::chrono::steady_clock::now();
  const WallTime start_wall_ = std::chrono::system_clock::now();
  base::SystemClock real_;
};

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class JoinTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-join-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    server_ = std::make_unique<linkserver::LinkServer>();
    a_ = app{};
    a_.layout.Dir = root_ + "/velmora-connect";
    ASSERT_TRUE(a_.layout.CreatePrivateDir());

    out_.str("");
    err_.str("");
    in_.clear();
    in_.str("y\n");
    terminal_ = console_ = true;
    stops_ = starts_ = flushes_ = 0;
    a_.out = &out_;
    a_.errOut = &err_;
    a_.in = &in_;
    a_.isRoot = true;
    a_.version = "1.75.0";
    a_.clock = clock_;
    a_.stopService = [this]() -> base::Result<void> {
      ++stops_;
      return {};
    };
    a_.startService = [this]() -> base::Result<void> {
      ++starts_;
      return {};
    };
    a_.serviceState = [] { return std::string("running"); };
    a_.makeScreenPassword = [this]() -> base::Result<void> {
      if (store::LoadScreenPassword(a_.layout)) return {};
      return store::SaveScreenPassword(a_.layout, "pass1234");
    };
    a_.stdinIsTerminal = [this] { return terminal_; };
    a_.hasControllingTerminal = [this] { return console_; };
    a_.flushInput = [this]() -> base::Result<void> {
      ++flushes_;
      return {};
    };
    a_.hostname = [] { return std::string("desk"); };
    a_.osName = [] { return std::string("windows 11 Pro"); };
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // join with the code and the fake server, and the given further arguments.
  int Join(std::vector<std::string> extra = {}, bool with_code = true) {
    Args args;
    if (with_code) args.emplace_back(kCode);
    args.insert(args.end(), {"--server", server_->Server()});
    args.insert(args.end(), extra.begin(), extra.end());
    return JoinWith(std::move(args));
  }
  int JoinWith(Args args) {
    boost::asio::io_context io;
    ctx_ = base::Context::Background(io.get_executor()).WithCancel();
    auto done = boost::asio::co_spawn(io, join(std::move(args), a_, ctx_), boost::asio::use_future);
    io.run();
    return done.get();
  }

  bool HasKey() const { return std::filesystem::exists(a_.layout.Path("device.key")); }
  bool HasScreenKey() const { return std::filesystem::exists(a_.layout.Path("screen.key")); }
  std::string DeviceID() const {
    auto config = store::LoadConfig(a_.layout);
    return config && *config ? (*config)->DeviceID : "?";
  }
  std::string ServerState() const {
    auto last = server_->LastEnrolment();
    return last ? last->state : "none";
  }
  std::size_t Sent(std::string_view path) const { return server_->Requests(path).size(); }

  static ScriptedAnswer Answer(int status, std::string body) {
    return linkserver::JsonAnswer(status, std::move(body));
  }

  std::string root_;
  std::unique_ptr<linkserver::LinkServer> server_;
  std::shared_ptr<FastClock> clock_ = std::make_shared<FastClock>();
  std::ostringstream out_, err_;
  std::istringstream in_{"y\n"};
  app a_;
  base::Context ctx_ = base::Context::Background(boost::asio::system_executor());
  bool terminal_ = true;
  bool console_ = true;
  std::atomic<int> stops_{0}, starts_{0}, flushes_{0};
};

TEST_F(JoinTest, LinksAndRestartsTheService) {
  server_->Approve("d_abcdefghijklmnopqrstuA");
  ASSERT_EQ(Join(), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  const std::string out = out_.str();
  const auto enrolment = server_->LastEnrolment();
  ASSERT_TRUE(enrolment);
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_NE(out.find("Contacting " + host + " ...\n\nServer:       " + host +
                     "\nAccount:      Acme\nWorkspace:    Main\nThis computer's fingerprint: " +
                     enrolment->fingerprint + " (the panel shows the same; check that they match)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Continue? [y/N] Waiting for approval in the panel on " + host),
            std::string::npos);
  EXPECT_NE(out.find("Linked. This computer is device d_abcdefghijklmnopqrstuA on " + host +
                     ", account Acme.\nThe connector service is started and will start at boot.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(enrolment->code, "7KQM2X9VD");
  EXPECT_EQ(enrolment->hostname, "desk");
  EXPECT_EQ(enrolment->os, "windows 11 Pro");
  EXPECT_EQ(enrolment->version, "1.75.0");
  EXPECT_EQ(enrolment->state, "approved");
  EXPECT_EQ(DeviceID(), "d_abcdefghijklmnopqrstuA");
  EXPECT_TRUE(HasKey());
  EXPECT_TRUE(HasScreenKey());
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(flushes_, 1);
}

// What each way out leaves: the exit code, the key, the request on the server.
TEST_F(JoinTest, WaysOut) {
  struct Case {
    std::string name;
    std::function<void(JoinTest&)> arrange;
    int code;
    std::string said;  // on standard error, or on standard output
    bool key;          // device.key is still there
    std::string server_state;
  };
  const auto poll = [](std::string body) {
    return [body](JoinTest& t) {
      t.server_->OnPoll([body](const RecordedRequest&) { return Answer(200, body); });
    };
  };
  const Case cases[] = {
      {"answered no", [](JoinTest& t) { t.in_.str("n\n"); }, 3,
       "Not linked: you said no.\nThe request was withdrawn; nothing was linked.", true,
       "cancelled"},
      {"end of input counts as no", [](JoinTest& t) { t.in_.str(""); }, 3,
       "Not linked: you said no.", true, "cancelled"},
      {"no terminal to ask on", [](JoinTest& t) { t.terminal_ = false; }, 3,
       "Not linked: there is no terminal to ask on.", true, "cancelled"},
      {"refused in the panel", poll(R"({"state":"refused"})"), 4,
       "error: the computer was refused in the panel. Nothing was linked.", false, "confirmed"},
      {"expired while waiting", poll(R"({"state":"expired"})"), 5,
       "error: the request expired before it was approved.", false, "confirmed"},
      {"forgotten by the server",
       [](JoinTest& t) {
         t.server_->OnPoll(
             [](const RecordedRequest&) { return Answer(404, R"({"error":"not_found"})"); });
       },
       5, "error: the server no longer knows this request; it has expired.", false, "confirmed"},
      {"expired at the confirmation",
       [](JoinTest& t) {
         t.server_->OnConfirm([](const RecordedRequest&) {
           return Answer(409, R"({"error":"wrong_state","state":"expired"})");
         });
       },
       5,
       "error: the request expired. Nothing was linked. Start again with a new code from the "
       "panel.",
       false, "claimed"},
      {"went back to claimed", poll(R"({"state":"claimed","expires_in":300})"), 1,
       "the server's answer breaks the link protocol (the enrolment went back to an earlier or "
       "another state); nothing more was sent",
       false, "confirmed"},
      {"no approval before the deadline",
       [](JoinTest& t) {
         t.server_->SetAccount("Acme", "Main", 0);
         t.a_.expiryGrace = 2s;
       },
       5, "error: no approval came before the code expired.", false, "confirmed"},
      {"update needed",
       [](JoinTest& t) {
         t.server_->OnInfo([](const RecordedRequest&) {
           return Answer(200, R"({"protocols":[2],"min_connector":"1.0.0"})");
         });
       },
       6, "do not work together. Install the newest connector from the panel.", true, "none"},
      {"a code that does not work",
       [](JoinTest& t) {
         t.server_->OnClaim(
             [](const RecordedRequest&) { return Answer(404, R"({"error":"invalid_code"})"); });
       },
       1, "error: This code does not work.", true, "none"},
      {"the server says it is no code",
       [](JoinTest& t) {
         t.server_->OnClaim(
             [](const RecordedRequest&) { return Answer(400, R"({"error":"malformed_code"})"); });
       },
       2, "error: the server says this is not a code.", true, "none"},
      {"too many attempts",
       [](JoinTest& t) {
         t.server_->OnClaim([](const RecordedRequest&) {
           return Answer(429, R"({"error":"rate_limited","retry_in":42})");
         });
       },
       1, "error: too many attempts from this address. Wait 42 seconds and try again.", true,
       "none"},
      {"the fingerprint does not match",
       [](JoinTest& t) {
         t.server_->OnClaim([](const RecordedRequest&) {
           return Answer(200, R"({"enrolment_id":"e_0123456789abcdefghij_w","nonce":")" +
                                  linkserver::NewNonce() +
                                  R"(","account":"A","workspace":"W","fingerprint":"AAAA-AAAA",)"
                                  R"("expires_in":60})");
         });
       },
       1, "the server's fingerprint of this computer's key differs from the key's own", true,
       "none"},
      {"the service does not start",
       [](JoinTest& t) {
         t.server_->Approve("d_abcdefghijklmnopqrstuA");
         t.a_.startService = []() -> base::Result<void> {
           return base::Fail(base::Error("Access is denied."));
         };
       },
       7,
       "error: the link is saved, but the service did not start (Access is denied.). Once that "
       "is fixed, start it with: sc.exe start velmora-connect (in a terminal opened as "
       "administrator)",
       true, "approved"},
      {"the service dies at its start",
       [](JoinTest& t) {
         t.server_->Approve("d_abcdefghijklmnopqrstuA");
         t.a_.serviceState = [] { return std::string("stopped"); };
       },
       7, "the link is saved, but the service did not start (it stopped right after its start",
       true, "approved"},
      {"the server setting changed while joining",
       [](JoinTest& t) {
         t.server_->OnPoll([&t](const RecordedRequest&) {
           auto config = store::LoadConfig(t.a_.layout);
           (*config)->Server = "https://other.example";
           (void)store::SaveConfig(t.a_.layout, **config);
           return Answer(200, R"({"state":"approved","device_id":"d_abcdefghijklmnopqrstuA"})");
         });
       },
       1,
       "error: the panel approved this computer, but the link could not be saved here: the "
       "server setting changed while joining.",
       false, "confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    out_.str("");
    err_.str("");
    in_.clear();
    in_.str("y\n");
    terminal_ = true;
    c.arrange(*this);
    const int code = Join();
    EXPECT_EQ(code, c.code) << out_.str() << err_.str();
    EXPECT_NE((out_.str() + err_.str()).find(c.said), std::string::npos)
        << out_.str() << err_.str();
    EXPECT_EQ(HasKey(), c.key);
    EXPECT_EQ(ServerState(), c.server_state);
    if (c.code == 7) {
      EXPECT_EQ(DeviceID(), "d_abcdefghijklmnopqrstuA");
    } else {
      EXPECT_EQ(DeviceID(), "");
    }
    EXPECT_TRUE(HasScreenKey());
    if (!c.key) {
      EXPECT_NE(
          out_.str().find("The key of this request was deleted; the next join makes a new one."),
          std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::connect

namespace velmora::connect {
namespace {

// A transient failure of the confirmation is tried again after a second, three attempts in all;
// three in a row withdraw the request and delete the key.
TEST_F(JoinTest, ConfirmationRetriedOnTransientFailures) {
  for (const int failures : {2, 3}) {
    SCOPED_TRACE(failures);
    TearDown();
    SetUp();
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto times = std::make_shared<std::vector<base::Clock::TimePoint>>();
    auto mu = std::make_shared<std::mutex>();
    server_->OnConfirm([this, seen, failures, times, mu](const RecordedRequest&) {
      {
        const std::lock_guard lock(*mu);
        times->push_back(clock_->Steady());
      }
      if (++*seen <= failures) return Answer(503, "{}");
      server_->OnPoll([](const RecordedRequest&) {
        return Answer(200, R"({"state":"approved","device_id":"d_abcdefghijklmnopqrstuA"})");
      });
      return Answer(200, R"({"state":"confirmed"})");
    });
    const int code = Join();
    EXPECT_EQ(*seen, std::min(failures + 1, 3));
    for (std::size_t i = 1; i < times->size(); ++i) {
      EXPECT_GE((*times)[i] - (*times)[i - 1], 1s);
    }
    if (failures == 2) {
      EXPECT_EQ(code, 0) << err_.str();
      EXPECT_EQ(DeviceID(), "d_abcdefghijklmnopqrstuA");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(ServerState(), "cancelled");
      EXPECT_NE(out_.str().find("The request was withdrawn; nothing was linked."),
                std::string::npos);
      EXPECT_FALSE(HasKey());
    }
  }
}

// Stopped while waiting for the panel: no withdrawal, the key goes, 130.
TEST_F(JoinTest, InterruptWhileWaiting) {
  server_->OnPoll([this](const RecordedRequest&) {
    ctx_.Cancel();
    return Answer(200, R"({"state":"confirmed","expires_in":300})");
  });
  EXPECT_EQ(Join(), 130);
  EXPECT_NE(out_.str().find("\nStopped. This computer is not linked. If a request for it appears "
                            "in the panel, refuse it.\nThe key of this request was deleted"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Sent("/link/v1/enroll/cancel"), 0u);
  EXPECT_EQ(ServerState(), "confirmed");
  EXPECT_FALSE(HasKey());
}

// Standard input as a pipe nobody types into, so the question waits until the stop.
class JoinAtQuestion : public JoinTest {
 public:
  void SetUp() override {
    JoinTest::SetUp();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    silent_ = ends[1];
    // Kept for the process, as standard input is: the read a stop abandons may still be pending
    // on it after the test (it ends when TearDown closes the pipe).
    static auto* const kept = new std::vector<std::unique_ptr<std::istream>>();
    auto* const buffer = new __gnu_cxx::stdio_filebuf<char>(ends[0], std::ios::in, 1);
    kept->push_back(std::make_unique<std::istream>(buffer));
    a_.in = kept->back().get();
  }
  // Stops join once the question is asked.
  // Stops join while it waits for the answer: the flush just before the read starts the stop.
  void StopAtQuestion() {
    a_.flushInput = [this]() -> base::Result<void> {
      stopper_ = std::thread([this] {
        std::this_thread::sleep_for(20ms);
        ctx_.Cancel();
      });
      return {};
    };
  }
  void TearDown() override {
    if (stopper_.joinable()) stopper_.join();
    // The abandoned read ends with the input.
    ::close(silent_);
    JoinTest::TearDown();
  }

  int silent_ = -1;
  std::thread stopper_;
};

TEST_F(JoinAtQuestion, CtrlCWithdrawsAndKeepsTheKey) {
  StopAtQuestion();
  EXPECT_EQ(Join(), 130);
  EXPECT_NE(out_.str().find("Continue? [y/N] \nStopped.\nThe request was withdrawn; nothing was "
                            "linked.\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(ServerState(), "cancelled");
  EXPECT_TRUE(HasKey());
}

// The withdrawal has its own 10-second bound, which a stop does not cut short and a server that
// never answers does not stretch.
TEST_F(JoinAtQuestion, WithdrawalOnItsOwnBound) {
  server_->OnCancel([](const RecordedRequest&) {
    auto answer = Answer(200, R"({"state":"cancelled"})");
    answer.delay = 3s;  // 300 s on join's clock
    return answer;
  });
  StopAtQuestion();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Join(), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(Sent("/link/v1/enroll/cancel"), 1u);
  EXPECT_NE(err_.str().find("error: the request could not be withdrawn on the server (context "
                            "deadline exceeded). It ends by itself when the code expires; if it "
                            "appears in the panel, refuse it."),
            std::string::npos)
      << err_.str();
  EXPECT_TRUE(HasKey());
}

// "still trying" is said once per run of failures; a rate limit of 600 s waits 60 s.
TEST_F(JoinTest, WaitingThroughFailuresAndRateLimits) {
  const std::vector<ScriptedAnswer> script = {
      Answer(503, "{}"),
      Answer(503, "{}"),
      Answer(200, R"({"state":"confirmed","expires_in":300})"),
      Answer(502, "{}"),
      Answer(429, R"({"error":"rate_limited","retry_in":600})"),
      Answer(200, R"({"state":"approved","device_id":"d_abcdefghijklmnopqrstuA"})"),
  };
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  auto times = std::make_shared<std::vector<base::Clock::TimePoint>>(script.size());
  server_->OnPoll([this, script, turn, times](const RecordedRequest&) {
    const std::size_t i = std::min((*turn)++, script.size() - 1);
    (*times)[i] = clock_->Steady();
    return script[i];
  });
  ASSERT_EQ(Join(), 0) << err_.str();
  EXPECT_EQ(Count(out_.str(), "right now ("), 2) << out_.str();
  EXPECT_NE(
      out_.str().find("Cannot reach 127.0.0.1:" + std::to_string(server_->port()) + " right now ("),
      std::string::npos);
  const auto after_limit = (*times)[5] - (*times)[4];
  EXPECT_GE(after_limit, 60s);
  EXPECT_LT(after_limit, 300s);  // not the 600 s asked for
}

TEST_F(JoinTest, CodeAskedAtTheTerminalAndTypedAheadAnswerDropped) {
  // The code, then a "y" typed before the question: the flush drops it, so the question reads
  // the end of the input, which is no.
  in_.str(std::string(kCode) + "\ny\n");
  a_.flushInput = [this]() -> base::Result<void> {
    in_.ignore(std::numeric_limits<std::streamsize>::max());
    return {};
  };
  EXPECT_EQ(Join({}, false), 3);
  EXPECT_TRUE(
      out_.str().starts_with("Get a code in the panel (Add my computer). It looks like "
                             "7KQ-M2X-9VD.\nCode: Server set to "))
      << out_.str();
  EXPECT_NE(out_.str().find("Not linked: you said no."), std::string::npos);
  EXPECT_EQ(server_->LastEnrolment()->code, "7KQM2X9VD");

  // An empty answer to "Code: " is a missing code.
  TearDown();
  SetUp();
  in_.str("\n");
  EXPECT_EQ(Join({}, false), 2);
  EXPECT_TRUE(err_.str().starts_with("error: the code is missing\nusage: velmora-connect join"));
  EXPECT_EQ(Sent("/link/v1/info"), 0u);
}

// The refusals before anything is sent: nothing changes in the folder and nothing goes out.
TEST_F(JoinTest, LocalRefusals) {
  // HOST stands for the fake server's host.
  struct Case {
    std::string name;
    std::function<void(JoinTest&)> arrange;
    std::vector<std::string> extra;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"no rights",
       [](JoinTest& t) { t.a_.isRoot = false; },
       {},
       1,
       "error: linking this computer needs administrator rights (it writes the key in "},
      {"not installed",
       [](JoinTest& t) { std::filesystem::remove_all(t.a_.layout.Dir); },
       {},
       1,
       "error: the connector is not installed yet. Run: velmora-connect install (in a terminal "
       "opened as administrator), then run join again."},
      {"expected host differs",
       {},
       {"--expect-host", "127.0.0.1"},
       2,
       "error: the server is HOST, not 127.0.0.1 as --expect-host says. Nothing was sent."},
      {"--yes with a terminal around",
       [](JoinTest& t) { t.terminal_ = false; },
       {"--yes", "--expect-host", "HOST"},
       2,
       "error: --yes is refused while this command has a terminal"},
      {"--yes without --expect-host",
       [](JoinTest& t) {
         t.terminal_ = false;
         t.console_ = false;
       },
       {"--yes"},
       2,
       "error: --yes needs --expect-host with the server's host (here: --expect-host HOST). "
       "Nothing was sent."},
      {"--code-file", {}, {"--code-file", "/tmp/code"}, 2, "error: give the code or --code-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.arrange) c.arrange(*this);
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    const auto hosted = [&](std::string text) {
      if (const auto at = text.find("HOST"); at != std::string::npos) text.replace(at, 4, host);
      return text;
    };
    std::vector<std::string> extra;
    for (const std::string& arg : c.extra) extra.push_back(hosted(arg));
    EXPECT_EQ(Join(extra), c.code);
    EXPECT_TRUE(err_.str().starts_with(hosted(c.error))) << err_.str();
    EXPECT_EQ(server_->Requests("/link/v1/info").size(), 0u);
    EXPECT_FALSE(HasKey());
  }

  // Unattended: no terminal at all and the matching host.
  TearDown();
  SetUp();
  terminal_ = console_ = false;
  server_->Approve("d_abcdefghijklmnopqrstuA");
  EXPECT_EQ(Join({"--yes", "--expect-host", "127.0.0.1:" + std::to_string(server_->port())}), 0)
      << err_.str();
  EXPECT_NE(out_.str().find("Continue? [y/N] y (--yes was given)\n"), std::string::npos);

  // Linked now: a second join refuses.
  out_.str("");
  err_.str("");
  EXPECT_EQ(Join(), 1);
  EXPECT_TRUE(err_.str().starts_with("error: this computer is already linked to "));
}

TEST(JoinArgs, Parse) {
  struct Case {
    Args args;
    std::string error;  // empty: parsed
    std::string code = {};
  };
  const Case cases[] = {
      {{"7kq", "m2x", "9vd"}, "give one code only"},
      {{"7kq m2x 9vd"}, "", "7kq m2x 9vd"},
      {{"-7KQM2X9VD"}, "", "-7KQM2X9VD"},
      {{"-x"}, "unknown option \"-x\""},
      {{"CODE", "--server"}, "--server needs an address"},
      {{"CODE", "--server="}, "--server was given an empty address"},
      {{"CODE", "--server", ""}, "--server was given an empty address"},
      {{"--browser"}, "--browser is not built for this system yet: use the code from the panel"},
      {{"--code-file="}, "--code-file was given an empty path"},
      {{"CODE", "--code-file", "p"}, "give the code or --code-file, not both"},
      {{"CODE", "--expect-host", "  "}, "--expect-host was given an empty host"},
      {{"CODE", "--expect-host"}, "--expect-host needs a host"},
      {{}, "the code is missing"},
      {{"--yes", "-server", "https://x.example"}, "the code is missing"},
      {{"CODE", "-more"}, "give one code only"},
  };
  for (const Case& c : cases) {
    auto parsed = parseJoinArgs(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->code, c.code);
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(base::Is(parseJoinArgs({}).error(), ErrCodeMissing));
  EXPECT_EQ(readCodeFile("/etc/hostname").error().Message(),
            "--code-file is not available on Windows: give the code");
}

TEST(JoinArgs, UsageText) {
  const std::string usage = joinUsage("https://link.example:8443/base");
  EXPECT_TRUE(
      usage.starts_with("usage: velmora-connect join XXX-XXX-XXX [--server https://your.server]\n" +
                        std::string(32, ' ') + "[--expect-host HOST --yes]\n\n"));
  EXPECT_NE(usage.find("\n" + std::string(22, ' ') +
                       "for example link.example:8443, or 127.0.0.1:8080) is exactly this\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with(std::string(22, ' ') +
                              "A stranger's code then gives a stranger this screen.\n"));
  EXPECT_EQ(serverHost("http://[::1]:8080/x"), "[::1]:8080");
}

}  // namespace
}  // namespace velmora::connect
