#include "internal/errreport/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <stdexcept>

#include "internal/base/json.h"

namespace velmora::errreport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
const std::string kAddress = fmt::format("https://{}@errors.example.net/42", kKey);
constexpr std::string_view kServer = "https://link.velmora.example";

struct Sent {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string proxy;  // what the request's proxy function chose for its URL

  json::Value Event() const { return json::Parse(body).value(); }
};

// Records every post; waits first when given a delay, which the reporter's time-out may cut.
class FakePoster final : public Poster {
 public:
  explicit FakePoster(milliseconds delay = milliseconds(0)) : delay_(delay) {}

  base::Task<void> Post(const PostRequest& request) override {
    Sent sent{.url = request.url, .headers = {}, .body = request.body, .proxy = "direct"};
    for (const Header& h : request.headers) sent.headers.emplace_back(h.name, h.value.View());
    if (const auto chosen = request.proxy(request.url); chosen && *chosen) {
      sent.proxy = proxychoice::ShowProxy(chosen->get());
    }
    {
      const std::scoped_lock lock(mu_);
      ++started_;
    }
    if (delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    const std::scoped_lock lock(mu_);
    sent_.push_back(std::move(sent));
  }

  std::vector<Sent> All() const {
    const std::scoped_lock lock(mu_);
    return sent_;
  }
  int Started() const {
    const std::scoped_lock lock(mu_);
    return started_;
  }

 private:
  const milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  int started_ = 0;
};

class ReporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reporter> Make(milliseconds delay = milliseconds(0),
                                 milliseconds timeout = kPostTimeout) {
    poster_ = std::make_shared<FakePoster>(delay);
    auto reporter = New(kAddress, "1.75.0", kServer, DefaultOptions(timeout));
    EXPECT_NE(reporter, nullptr);
    return reporter;
  }

  Options DefaultOptions(milliseconds timeout = kPostTimeout) {
    return Options{.poster = poster_,
                   .clock = clock_,
                   .hidden = std::vector<std::string>{"testpc", "tester"},
                   .timeout = timeout,
                   .protocol = "Tracker",
                   .env = [](std::string_view) { return std::string(); },
                   .log = log::Logger::Discard()};
  }

  std::vector<Sent> Flushed(const Reporter& reporter) const {
    reporter.Flush();
    return poster_->All();
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<FakePoster> poster_ = std::make_shared<FakePoster>();
};

std::vector<std::string> Keys(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.Members()) keys.push_back(member.key);
  return keys;
}

TEST_F(ReporterTest, PostsTheEventWithItsHeaders) {
  const auto reporter = Make();
  reporter->Capture("media.start", base::Error("the helper could not be started: spawn"),
                    {{"method", "own"}, {"word", "spawn"}});
  const auto sent = Flushed(*reporter);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://errors.example.net/api/42/store/");
  EXPECT_THAT(sent[0].headers,
              ElementsAre(Pair("Content-Type", "application/json"),
                          Pair("X-Tracker-Auth",
                               fmt::format("Tracker tracker_version=7, tracker_client=velmora-"
                                           "connect/1.75.0, tracker_key={}",
                                           kKey))));
  const json::Value event = sent[0].Event();
  EXPECT_THAT(Keys(event), ElementsAre("event_id", "timestamp", "platform", "level", "logger",
                                       "environment", "release", "exception", "tags"));
  EXPECT_TRUE(RE2::FullMatch(event.Find("event_id")->AsString(), "[0-9a-f]{32}"));
  EXPECT_EQ(event.Find("timestamp")->NumberText(), "1700000000");
  EXPECT_EQ(event.Find("environment")->AsString(), "production");
  const json::Value& exception = event.Find("exception")->Find("values")->Items().at(0);
  EXPECT_EQ(exception.Find("type")->AsString(), "error");
  EXPECT_EQ(exception.Find("value")->AsString(), "the helper could not be started: spawn");
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& m : event.Find("tags")->Members()) tags.emplace_back(m.key, m.value.AsString());
  EXPECT_THAT(
      tags, ElementsAre(Pair("os", "windows"), Pair("arch", "amd64"), Pair("source", "media.start"),
                        Pair("version", "1.75.0"), Pair("place", "production"),
                        Pair("method", "own"), Pair("word", "spawn")));
}

TEST_F(ReporterTest, TagsAndExtraAreMadeSafe) {
  const auto reporter = Make();
  reporter->Capture("helper.exit", base::Error(fmt::format("key {} on testpc", kKey)),
                    {{"api_key", "x"},
                     {"Proxy", "http://p:1"},
                     {"source", "override"},
                     {"host", "testpc " + std::string(600, 'z')}},
                    {{"password", "x"}, {"detail", std::string(3000, '.')}});
  reporter->Capture("only.sensitive", base::Error("x"), {}, {{"token", "t"}});
  const auto sent = Flushed(*reporter);
  ASSERT_EQ(sent.size(), 2u);
  const json::Value event = sent[0].Event();
  EXPECT_EQ(event.Find("exception")->Find("values")->Items().at(0).Find("value")->AsString(),
            "key <key> on <name>");
  const json::Value& tags = *event.Find("tags");
  EXPECT_THAT(Keys(tags), ElementsAre("os", "arch", "source", "version", "place", "host"));
  EXPECT_EQ(tags.Find("source")->AsString(), "override");
  EXPECT_EQ(tags.Find("host")->AsString(), "<name> <hidden>");
  EXPECT_THAT(Keys(*event.Find("extra")), ElementsAre("detail"));
  EXPECT_EQ(event.Find("extra")->Find("detail")->AsString(), std::string(2000, '.'));
  EXPECT_EQ(sent[1].Event().Find("extra"), nullptr);
  EXPECT_EQ(sent[0].body.find(kKey), std::string::npos);
}

TEST_F(ReporterTest, RepeatsWithinTheWindowAreDropped) {
  const auto reporter = Make();
  const base::Error err("the helper exited with code 3");
  reporter->Capture("helper.exit", err);
  clock_->Advance(seconds(299));
  reporter->Capture("helper.exit", base::Error("the helper exited with code 3"));
  EXPECT_EQ(Flushed(*reporter).size(), 1u);

  reporter->Capture("media.start", err);                                         // another source
  reporter->Capture("helper.exit", base::Error::WithPayload(err.Message(), 3));  // another kind
  EXPECT_EQ(Flushed(*reporter).size(), 3u);

  clock_->Advance(seconds(1));  // 300 s after the first
  reporter->Capture("helper.exit", err);
  EXPECT_EQ(Flushed(*reporter).size(), 4u);
}

TEST_F(ReporterTest, MemoryIsEmptiedAtTwoHundredKeys) {
  const auto reporter = Make();
  for (int i = 0; i < 200; ++i) reporter->Capture("s", base::Error(fmt::format("failure {}", i)));
  reporter->Capture("s", base::Error("failure 0"));  // still remembered
  EXPECT_EQ(Flushed(*reporter).size(), 200u);
  reporter->Capture("s", base::Error("failure 200"));  // empties the memory first
  reporter->Capture("s", base::Error("failure 0"));
  EXPECT_EQ(Flushed(*reporter).size(), 202u);
}

TEST_F(ReporterTest, FlushWaitsForReportsInFlight) {
  const auto reporter = Make(milliseconds(30));
  reporter->Capture("s", base::Error("slow"));
  EXPECT_EQ(reporter->InFlight(), 1);
  reporter->Flush();
  EXPECT_EQ(reporter->InFlight(), 0);
  EXPECT_EQ(poster_->All().size(), 1u);
}

TEST_F(ReporterTest, PostsAreGivenUpAfterTheTimeOut) {
  const auto reporter = Make(milliseconds(3'600'000), milliseconds(20));
  reporter->Capture("s", base::Error("stuck"));
  reporter->Flush();
  EXPECT_EQ(reporter->InFlight(), 0);
  EXPECT_EQ(poster_->Started(), 1);
  EXPECT_TRUE(poster_->All().empty());
}

TEST_F(ReporterTest, NothingRunsAfterTheReporterIsGone) {
  auto reporter = Make(milliseconds(3'600'000));
  reporter->Capture("s", base::Error("pending"));
  reporter.reset();  // must not wait for the post's time-out
  EXPECT_TRUE(poster_->All().empty());
  EXPECT_LE(poster_->Started(), 1);
}

TEST_F(ReporterTest, PanickedPostsBeforeReturningAndIsNeverSuppressed) {
  const auto reporter = Make();
  reporter->Panicked("main", "index out of range at 10.0.0.1");
  auto sent = poster_->All();  // no Flush: the crash waits for the post
  ASSERT_EQ(sent.size(), 1u);
  const json::Value event = sent[0].Event();
  const json::Value& exception = event.Find("exception")->Find("values")->Items().at(0);
  EXPECT_EQ(exception.Find("type")->AsString(), "panic");
  EXPECT_EQ(exception.Find("value")->AsString(), "index out of range at <ip>");
  EXPECT_THAT(Keys(*event.Find("tags")), ElementsAre("os", "arch", "source", "version", "place"));
  EXPECT_FALSE(event.Find("extra")->Find("stack")->AsString().empty());
  reporter->Panicked("main", "index out of range at 10.0.0.1");
  EXPECT_EQ(poster_->All().size(), 2u);
}

// Out of line, so that it is a frame of its own that the report can name.
[[gnu::noinline]] void ThrowDeepInsideTheTask() { throw std::runtime_error("deep fault"); }

TEST_F(ReporterTest, ACrashReportCarriesTheStackWhereTheFaultWasThrown) {
  std::shared_ptr<Reporter> reporter = Make();
  SetCurrentReporter(reporter);
  base::SetPanicHook(ReportTaskPanics("task"));
  boost::asio::io_context io;
  base::Spawn(io.get_executor(), base::Context::Background(io.get_executor()),
              [](const base::Context&) -> base::Task<base::Result<void>> {
                ThrowDeepInsideTheTask();
                co_return base::Result<void>();
              });
  io.run();
  base::SetPanicHook(nullptr);
  Flush();
  EXPECT_THROW(Guard("main", [] { ThrowDeepInsideTheTask(); }), std::runtime_error);
  SetCurrentReporter(nullptr);

  const auto sent = poster_->All();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    const std::string stack = s.Event().Find("extra")->Find("stack")->AsString();
    EXPECT_NE(stack.find("ThrowDeepInsideTheTask"), std::string::npos) << stack;
  }
}

TEST_F(ReporterTest, CurrentReporterServesTheFreeOperations) {
  Capture("s", base::Error("no reporter yet"));  // nothing happens, nothing fails
  SetServer("https://other.example");
  Flush();

  std::shared_ptr<Reporter> reporter = Make();
  SetCurrentReporter(reporter);
  EXPECT_THROW(Guard("main", []() -> int { throw std::out_of_range("vector at 7"); }),
               std::out_of_range);
  EXPECT_EQ(Guard("main", [] { return 5; }), 5);
  SetServer("https://other.example");
  Capture("s", base::Error("after the server changed"));
  ReportTaskPanics("task")(std::make_exception_ptr(std::runtime_error("task fault")),
                           base::Error("panic: task fault"));
  Flush();
  SetCurrentReporter(nullptr);

  const auto sent = poster_->All();
  ASSERT_EQ(sent.size(), 3u);
  const auto value = [](const Sent& s) {
    return s.Event().Find("exception")->Find("values")->Items().at(0).Find("value")->AsString();
  };
  EXPECT_EQ(value(sent[0]), "vector at 7");
  EXPECT_EQ(sent[0].Event().Find("environment")->AsString(), "production");
  EXPECT_EQ(sent[1].Event().Find("environment")->AsString(), "staging");
  EXPECT_EQ(sent[1].Event().Find("tags")->Find("place")->AsString(), "staging");
  EXPECT_EQ(value(sent[2]), "task fault");
  EXPECT_EQ(sent[2].Event().Find("tags")->Find("source")->AsString(), "task");
}

TEST_F(ReporterTest, ProxyChoiceIsReadAtEachPost) {
  const auto reporter = Make();
  const auto stored = proxychoice::NormalizeProxy("http://user:pw@proxy.test:3128").value();
  reporter->Capture("s", base::Error("environment"));
  reporter->Flush();
  reporter->UseProxy(&stored);
  reporter->Capture("s", base::Error("stored"));
  reporter->Flush();

  std::optional<proxychoice::ProxyURL> file;
  reporter->UseProxyFrom([&file] { return file ? std::optional(file->Clone()) : std::nullopt; });
  file = stored.Clone();
  reporter->Capture("s", base::Error("from the file"));
  reporter->Flush();
  file.reset();
  reporter->Capture("s", base::Error("file removed"));
  const auto sent = Flushed(*reporter);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].proxy, "direct");
  EXPECT_EQ(sent[1].proxy, "http://proxy.test:3128");
  EXPECT_EQ(sent[2].proxy, "http://proxy.test:3128");
  EXPECT_EQ(sent[3].proxy, "direct");
}

// Keeps the messages it is given.
class Messages final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  base::Result<void> Handle(const log::Record& record) const override {
    const std::scoped_lock lock(mu_);
    lines_.push_back(record.message);
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    return nullptr;
  }
  std::vector<std::string> Lines() const {
    const std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST_F(ReporterTest, NewRefuses) {
  const auto said = std::make_shared<Messages>();
  Options told = DefaultOptions();
  told.log = log::Logger(said);
  EXPECT_EQ(New("https://errors.example.net/42", "1.75.0", kServer, told), nullptr);
  EXPECT_TRUE(said->Lines().empty())
      << "an address that does not parse turns reporting off silently";
  // Plain http to another computer would carry the key in the clear: refused, and said once.
  EXPECT_EQ(New("http://k@errors.example.net/42", "1.75.0", kServer, told), nullptr);
  EXPECT_THAT(said->Lines(), ElementsAre("error reports are off"));
  EXPECT_NE(New("http://k@127.0.0.1:9/42", "1.75.0", kServer, DefaultOptions()), nullptr);
  // Without a word of its own the reporter takes the build's; a build without one reports nothing.
  Options no_word = DefaultOptions();
  no_word.protocol.clear();
  const bool build_has_word = !std::string_view(VELMORA_REPORT_PROTOCOL).empty();
  EXPECT_EQ(New(kAddress, "1.75.0", kServer, std::move(no_word)) != nullptr, build_has_word);
}

TEST(KindOf, OneNamePerKind) {
  const base::Error plain("x");
  EXPECT_EQ(KindOf(plain), "error");
  EXPECT_EQ(KindOf(base::Error::Wrap("context", plain)), "wrapped");
  EXPECT_EQ(KindOf(base::Error::Join({plain, plain})), "joined");
  struct Typed {};
  EXPECT_THAT(KindOf(base::Error::WithPayload("x", Typed{})), ::testing::HasSubstr("Typed"));
}

}  // namespace
}  // namespace velmora::errreport
