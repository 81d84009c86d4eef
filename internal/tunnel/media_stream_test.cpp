// Screen/1 streams against the fake link server with a scripted session host: admission, the
// relay carrier's framing both ways, and how the host's result closes the stream.
#include <gtest/gtest.h>

#include "internal/screenproto/frame.h"
#include "internal/tunnel/harness_test.h"
#include "internal/tunnel/relay_carrier.h"

namespace velmora::tunnel::testing {
namespace {

using ServeFn =
    std::function<base::Task<media::Result>(base::Context ctx, std::shared_ptr<Carrier> carrier)>;

// A host whose Serve runs the test's script; it records the end signal's cause.
class ScriptedHost final : public MediaHost {
 public:
  explicit ScriptedHost(ServeFn serve) : serve_(std::move(serve)) {}
  void Bind(std::weak_ptr<Reporter>) override {}
  base::Task<media::Result> Serve(base::Context ctx, std::string,
                                  std::shared_ptr<Carrier> carrier) override {
    auto result = co_await serve_(ctx, carrier);
    if (ctx.Done()) causes.Add(ctx.Cause()->Message());
    co_return result;
  }
  base::Task<bool> End(base::Context, std::string, std::string) override { co_return false; }
  base::Task<void> Pause(base::Context, bool) override { co_return; }
  base::Task<void> ControlUp(base::Context) override { co_return; }
  base::Task<void> ControlDown(base::Context) override { co_return; }
  base::Task<void> Confirm(base::Context, std::string) override { co_return; }
  base::Task<void> EndDirect(base::Context, std::string) override { co_return; }
  std::string Current() const override { return {}; }

  Recorder<std::string> causes;

 private:
  ServeFn serve_;
};

std::string Frame(uint8_t code, std::string_view payload) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(code);
  const auto n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return out + std::string(payload);
}

std::string Text(const media::Frame& f) { return std::string(f.begin(), f.end()); }

struct MediaRig {
  Harness h;
  std::shared_ptr<ScriptedHost> host;
  std::shared_ptr<linkserver::Conn> control;

  explicit MediaRig(ServeFn serve, bool answered = true) {
    host = std::make_shared<ScriptedHost>(std::move(serve));
    if (answered) h.server.AcceptControl({{"Velmora-Screen", "1"}});
    Options o = h.Base();
    o.Screen = [] { return Screen::Own(); };
    o.Media = host;
    h.Start(std::move(o));
    control = h.Connected();
  }

  // Opens a screen/1 stream and reads its ready frame.
  std::shared_ptr<linkserver::Conn> Open(const std::string& sid) {
    h.server.AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid, "screen/1"));
    auto stream = h.server.NextStream();
    if (stream == nullptr) return nullptr;
    const auto ready = stream->Next();
    if (!ready || ready->data != R"({"t":"ready","protocol":"screen/1"})") return nullptr;
    return stream;
  }

  bool EndedSent(const std::string& sid, std::chrono::milliseconds timeout = 2s) {
    const auto ended = control->NextText(R"({"t":"ended")", timeout);
    return ended && *ended == R"({"t":"ended","stream_id":")" + sid + R"("})";
  }

  std::string Closed(const std::string& sid) {
    std::string out;
    h.lines->WaitFor([&](const LogSink::Line& l) {
      if (l.message != "stream closed" || l.Attr("stream_id") != sid) return false;
      out = l.Attr("cause") + " " + l.Attr("close_code");
      return true;
    });
    return out;
  }
};

TEST(MediaStream, RefusedWhenTheOwnCaptureIsNotChosenOrNotAnswered) {
  {
    Harness h;
    Options o = h.Base();
    o.Media = std::make_shared<ScriptedHost>(nullptr);
    h.Start(std::move(o));
    auto control = h.Connected();
    ASSERT_NE(control, nullptr);
    const std::string sid = linkserver::NewStreamID();
    control->SendText(linkserver::OpenMessage(sid, "screen/1"));
    EXPECT_EQ(control->NextText(R"({"t":"refuse")").value_or(""),
              R"({"t":"refuse","stream_id":")" + sid + R"(","reason":"not_chosen"})");
  }
  MediaRig rig(nullptr, /*answered=*/false);
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  rig.control->SendText(linkserver::OpenMessage(sid, "screen/1"));
  EXPECT_EQ(rig.control->NextText(R"({"t":"refuse")").value_or(""),
            R"({"t":"refuse","stream_id":")" + sid + R"(","reason":"screen_down"})");
}

TEST(MediaStream, MessagesAreCutIntoFramesAndFramesSentOnePerMessage) {
  auto got = std::make_shared<Recorder<std::string>>();
  MediaRig rig([got](base::Context, std::shared_ptr<Carrier> c) -> base::Task<media::Result> {
    for (int i = 0; i < 3; ++i) {
      auto frame = co_await c->Recv();
      if (!frame) co_return media::Result{};
      got->Add(Text(*frame));
    }
    const std::string reply = Frame(0x02, "out");
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    (void)co_await c->Send(bytes);
    co_return media::Result{.Reason = "left", .Violation = {}, .Bytes = 12};
  });
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = rig.Open(sid);
  ASSERT_NE(stream, nullptr);
  // Two frames in one message, then one frame over two messages.
  stream->SendBinary(Frame(0x01, "a") + Frame(0x01, "bb"));
  const std::string third = Frame(0x01, "ccc");
  stream->SendBinary(third.substr(0, 4));
  ASSERT_TRUE(got->WaitCount(2));
  EXPECT_FALSE(got->WaitCount(3, 100ms));
  stream->SendBinary(third.substr(4));
  ASSERT_TRUE(got->WaitCount(3));
  EXPECT_EQ(got->Items(), (std::vector<std::string>{Frame(0x01, "a"), Frame(0x01, "bb"), third}));
  const auto out = stream->Next();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type, net::WsType::kBinary);
  EXPECT_EQ(out->data, Frame(0x02, "out"));
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), 1000);
  EXPECT_EQ(rig.Closed(sid), "session_ended 1000");
  EXPECT_TRUE(rig.EndedSent(sid));
}

TEST(MediaStream, ATextMessageIsAViolation) {
  auto errors = std::make_shared<Recorder<std::string>>();
  MediaRig rig(
      [errors](base::Context ctx, std::shared_ptr<Carrier> c) -> base::Task<media::Result> {
        auto frame = co_await c->Recv();
        errors->Add(frame ? "frame" : frame.error().Message());
        co_await ctx.Wait();
        co_return media::Result{};
      });
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = rig.Open(sid);
  ASSERT_NE(stream, nullptr);
  stream->SendText("{}");
  ASSERT_TRUE(errors->WaitCount(1));
  EXPECT_EQ(errors->Items().front(), ErrMediaFrame.Message());
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), 4400);
  EXPECT_EQ(rig.Closed(sid), "protocol_violation 4400");
  EXPECT_TRUE(rig.EndedSent(sid));
}

TEST(MediaStream, AHandoverClosesWithoutEnded) {
  MediaRig rig([](base::Context, std::shared_ptr<Carrier>) -> base::Task<media::Result> {
    co_return media::Result{.Reason = {}, .Violation = {}, .Bytes = 0, .Handover = true};
  });
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = rig.Open(sid);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), 1000);
  EXPECT_EQ(rig.Closed(sid), "handover 1000");
  EXPECT_FALSE(rig.EndedSent(sid, 300ms));
}

TEST(MediaStream, AViolationResultClosesWith4400) {
  MediaRig rig([](base::Context, std::shared_ptr<Carrier>) -> base::Task<media::Result> {
    co_return media::Result{.Reason = "error", .Violation = "before_hello"};
  });
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = rig.Open(sid);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), 4400);
  EXPECT_TRUE(rig.EndedSent(sid));
}

TEST(MediaStream, ADroppedConnectionEndsTheHostsContextAsSilentAndIsNoHandover) {
  MediaRig rig([](base::Context ctx, std::shared_ptr<Carrier> c) -> base::Task<media::Result> {
    auto frame = co_await c->Recv();
    (void)frame;
    co_await ctx.Wait();
    // Too late to count: the end signal came first.
    co_return media::Result{.Reason = {}, .Violation = {}, .Bytes = 0, .Handover = true};
  });
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = rig.Open(sid);
  ASSERT_NE(stream, nullptr);
  stream->Drop();
  ASSERT_TRUE(rig.host->causes.WaitCount(1));
  EXPECT_EQ(rig.host->causes.Items().front(), media::ErrPathSilent.Message());
  EXPECT_EQ(rig.Closed(sid), "connection_lost 0");
  EXPECT_TRUE(rig.EndedSent(sid));
}

}  // namespace
}  // namespace velmora::tunnel::testing
