// Streams against the fake link server and a local echo server standing in for the VNC server:
// admission, the relay both ways, and every way a stream ends.
#include <gtest/gtest.h>

#include "internal/tunnel/harness_test.h"

namespace velmora::tunnel::testing {
namespace {

class CountingSessions final : public ScreenSessions {
 public:
  void LinkAnswer(bool) override {}
  void StreamOpened(std::string_view) override { ++opened; }
  void StreamClosed(std::string_view, int64_t sent, double) override {
    bytes += sent;
    ++closed;
  }
  std::atomic<int> opened{0}, closed{0};
  std::atomic<int64_t> bytes{0};
};

std::string LoggedStreamEnd(Harness& h, const std::string& stream_id) {
  std::string out;
  h.lines->WaitFor([&](const LogSink::Line& l) {
    if (l.message != "stream closed" || l.Attr("stream_id") != stream_id) return false;
    out = l.Attr("cause") + " " + l.Attr("close_code") + " " + l.Attr("peer_close_code");
    return true;
  });
  return out;
}

// Opens a stream and reads its ready frame.
std::shared_ptr<linkserver::Conn> OpenStream(Harness& h, linkserver::Conn& control,
                                             const std::string& sid) {
  h.server.AcceptStream(sid);
  control.SendText(linkserver::OpenMessage(sid));
  auto stream = h.server.NextStream();
  if (stream == nullptr) return nullptr;
  const auto ready = stream->Next();
  if (!ready || ready->data != R"({"t":"ready","password":"pass word!"})") return nullptr;
  return stream;
}

TEST(Stream, RelaysBothWaysAndEndsWhenTheLocalSideCloses) {
  Harness h;
  auto sessions = std::make_shared<CountingSessions>();
  Options o = h.Base();
  o.ScreenSessions = sessions;
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = OpenStream(h, *control, sid);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->Request().Header("Authorization").value_or("").starts_with("VelmoraLink"));
  EXPECT_EQ(stream->Request().target, "/link/v1/stream/" + sid);

  stream->SendBinary("RFB 003.008\n");
  const auto echoed = stream->Next();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->type, net::WsType::kBinary);
  EXPECT_EQ(echoed->data, "RFB 003.008\n");
  // An empty message is skipped, not written.
  stream->SendBinary("");
  stream->SendBinary("x");
  EXPECT_EQ(stream->Next().value_or(net::WsMessage{}).data, "x");

  h.echo.CloseAll();
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), 1000);
  EXPECT_EQ(LoggedStreamEnd(h, sid), "local_closed 1000 0");
  EXPECT_EQ(sessions->opened.load(), 1);
  for (int i = 0; i < 100 && sessions->closed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sessions->closed.load(), 1);
  EXPECT_EQ(sessions->bytes.load(), 13);
}

TEST(Stream, MessageLimitsAndTextFrames) {
  struct Case {
    std::string name;
    net::WsType type;
    std::size_t size;
    int close;           // 0: relayed
    std::string logged;  // how the stream's end is logged when it is not relayed
  };
  const std::string violation = "protocol_violation 4400 0";
  const std::vector<Case> cases = {
      {"largest binary", net::WsType::kBinary, 1'048'576, 0, ""},
      {"one byte more", net::WsType::kBinary, 1'048'577, 4400, violation},
      {"longer than the read buffer", net::WsType::kBinary, 1'049'600, 4400, violation},
      {"text", net::WsType::kText, 5, 4400, violation},
      {"text longer than the read buffer", net::WsType::kText, 1'048'600, 4400, violation},
      {"over the read limit", net::WsType::kBinary, 1'049'601, 1009, "connection_lost 0 -1"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Start(h.Base());
    auto control = h.Connected();
    ASSERT_NE(control, nullptr);
    const std::string sid = linkserver::NewStreamID();
    auto stream = OpenStream(h, *control, sid);
    ASSERT_NE(stream, nullptr) << c.name;
    const std::string data(c.size, 'v');
    if (c.type == net::WsType::kText) {
      stream->SendText(data);
    } else {
      stream->SendBinary(data);
    }
    if (c.close == 0) {
      std::size_t back = 0;
      while (back < c.size) {
        const auto m = stream->Next();
        ASSERT_TRUE(m) << c.name << " after " << back;
        EXPECT_LE(m->data.size(), 32'768u);
        back += m->data.size();
      }
      EXPECT_EQ(back, c.size);
    } else {
      ASSERT_TRUE(stream->WaitEnded()) << c.name;
      EXPECT_EQ(stream->ClientCloseCode(), c.close) << c.name;
      EXPECT_EQ(LoggedStreamEnd(h, sid), c.logged) << c.name;
    }
  }
}

TEST(Stream, TheServersEndBecomesTheCause) {
  struct Case {
    int code;  // 0: dropped without a close frame
    std::string logged;
  };
  for (const auto& c : {Case{4408, "path_silent 0 4408"}, Case{1001, "closed_by_server 0 1001"},
                        Case{0, "connection_lost 0 -1"}}) {
    Harness h;
    h.Start(h.Base());
    auto control = h.Connected();
    ASSERT_NE(control, nullptr);
    const std::string sid = linkserver::NewStreamID();
    auto stream = OpenStream(h, *control, sid);
    ASSERT_NE(stream, nullptr);
    if (c.code == 0) {
      stream->Drop();
    } else {
      stream->Close(c.code);
    }
    EXPECT_EQ(LoggedStreamEnd(h, sid), c.logged);
  }
}

TEST(Stream, AdmissionRefusals) {
  Harness h;
  Options o = h.Base();
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);

  // A screen/1 stream while the VNC server is offered.
  const std::string own = linkserver::NewStreamID();
  control->SendText(linkserver::OpenMessage(own, "screen/1"));
  EXPECT_EQ(control->NextText(R"({"t":"refuse")").value_or(""),
            R"({"t":"refuse","stream_id":")" + own + R"(","reason":"not_chosen"})");

  // Four streams take the four slots; the fifth is busy until one has ended.
  std::vector<std::shared_ptr<linkserver::Conn>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(OpenStream(h, *control, linkserver::NewStreamID()));
    ASSERT_NE(streams.back(), nullptr);
  }
  const std::string fifth = linkserver::NewStreamID();
  control->SendText(linkserver::OpenMessage(fifth));
  EXPECT_EQ(control->NextText(R"({"t":"refuse")").value_or(""),
            R"({"t":"refuse","stream_id":")" + fifth + R"(","reason":"busy"})");
  streams[0]->Close(1000);
  ASSERT_TRUE(streams[0]->WaitEnded());
  ASSERT_TRUE(h.WaitLog("stream closed"));
  std::shared_ptr<linkserver::Conn> again;
  for (int i = 0; i < 20 && again == nullptr; ++i) {
    // The slot comes back once the stream task has ended, a moment after its close.
    const std::string sid = linkserver::NewStreamID();
    h.server.AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid));
    again = h.server.NextStream(200ms);
  }
  EXPECT_NE(again, nullptr);
}

TEST(Stream, AScreenThatIsDownOrHasNoPasswordIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Options&)> spoil;
    std::string warning;  // logged besides the refusal, if any
  };
  const std::vector<Case> cases = {
      {"nothing listens", [](Options& o) { o.Target = "127.0.0.1:1"; }, ""},
      {"no password", [](Options& o) { o.ScreenPassword = {}; },
       "stream refused: there is no screen password on this computer"},
  };
  for (const auto& c : cases) {
    Harness h;
    Options o = h.Base();
    c.spoil(o);
    h.Start(std::move(o));
    auto control = h.Connected();
    ASSERT_NE(control, nullptr) << c.name;
    const std::string sid = linkserver::NewStreamID();
    control->SendText(linkserver::OpenMessage(sid));
    EXPECT_EQ(control->NextText(R"({"t":"refuse")").value_or(""),
              R"({"t":"refuse","stream_id":")" + sid + R"(","reason":"screen_down"})")
        << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(h.WaitLog(c.warning)) << c.name;
    }
  }
}

TEST(Stream, PauseEndsVNCStreamsOnceAndOffEndsThemAll) {
  Harness h;
  h.Start(h.Base());
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  auto first = OpenStream(h, *control, linkserver::NewStreamID());
  ASSERT_NE(first, nullptr);
  h.SetPaused(true);
  h.SetPaused(true);
  ASSERT_TRUE(first->WaitEnded());
  EXPECT_EQ(first->ClientCloseCode(), 1000);
  int changes = 0;
  for (const auto& line : h.lines->Items()) changes += line.message == "pause changed" ? 1 : 0;
  EXPECT_EQ(changes, 1);
  // While paused every open is refused.
  const std::string sid = linkserver::NewStreamID();
  control->SendText(linkserver::OpenMessage(sid));
  EXPECT_TRUE(
      control->NextText(R"({"t":"refuse","stream_id":")" + sid + R"(","reason":"paused"})"));

  h.SetPaused(false);
  auto second = OpenStream(h, *control, linkserver::NewStreamID());
  ASSERT_NE(second, nullptr);
  h.SetOff(true);
  ASSERT_TRUE(second->WaitEnded());
  EXPECT_EQ(second->ClientCloseCode(), 1000);
  EXPECT_TRUE(h.WaitState(kLinkTurnedOff));
}

TEST(Stream, APauseDuringTheDialClosesTheNewStreamAtOnce) {
  Harness h;
  linkserver::FaultRelay relay(h.server.port());
  auto sessions = std::make_shared<CountingSessions>();
  Options o = h.Via(relay);
  o.ScreenSessions = sessions;
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  h.server.AcceptStream(sid);
  relay.Delay(300ms);  // the stream dial crawls
  control->SendText(linkserver::OpenMessage(sid));
  // Once the server has the upgrade request, its answer is still on the slow way back.
  for (int i = 0; i < 300 && h.server.Requests("/link/v1/stream/" + sid).empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(h.server.Requests("/link/v1/stream/" + sid).empty());
  h.SetPaused(true);
  auto stream = h.server.NextStream(5s);
  ASSERT_NE(stream, nullptr);
  relay.Delay(0ms);
  ASSERT_TRUE(stream->WaitEnded(5s));
  EXPECT_EQ(stream->ClientCloseCode(), 1000);
  EXPECT_EQ(LoggedStreamEnd(h, sid), "paused 1000 0");
  EXPECT_EQ(sessions->opened.load(), 0);
  // No ready frame came before the close.
  const auto first = stream->Next(100ms);
  EXPECT_FALSE(first && first->type == net::WsType::kText);
}

TEST(Stream, KeepAliveFindsSilenceAndSilentPaths) {
  struct Case {
    int misses;
    Duration dead;
    std::string logged;
  };
  const std::vector<Case> cases = {
      // Pings go unanswered: the misses add up first.
      {3, 30s, "path_silent 4408 0"},
      // No message, ping or pong for StreamDead, before the misses add up.
      {100, 100ms, "no_answer 4408 0"},
  };
  for (const auto& c : cases) {
    Harness h;
    linkserver::FaultRelay relay(h.server.port());
    Options o = h.Via(relay);
    o.Timings.StreamPing = 30ms;
    o.Timings.PathTimeout = 15ms;
    o.Timings.PathMisses = c.misses;
    o.Timings.StreamDead = c.dead;
    h.Start(std::move(o));
    auto control = h.Connected();
    ASSERT_NE(control, nullptr);
    const std::string sid = linkserver::NewStreamID();
    auto stream = OpenStream(h, *control, sid);
    ASSERT_NE(stream, nullptr);
    relay.FreezeToClient(true);
    EXPECT_EQ(LoggedStreamEnd(h, sid), c.logged);
    relay.FreezeToClient(false);
  }
}

TEST(Stream, ASendThatStallsForStreamDeadEndsTheStreamWhileMovingSendsNever) {
  Harness h;
  Options o = h.Base();
  o.Timings.StreamDead = 300ms;  // the bound of each send; the keep-alive stays out of the way
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto stream = OpenStream(h, *control, sid);
  ASSERT_NE(stream, nullptr);

  // Sends that keep moving for several bounds in all end none of them.
  const std::string piece(8192, 'm');
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    stream->SendBinary(piece);
    std::size_t back = 0;
    while (back < piece.size()) {
      const auto m = stream->Next();
      ASSERT_TRUE(m);
      back += m->data.size();
    }
  }
  EXPECT_FALSE(
      h.lines->WaitFor([](const LogSink::Line& l) { return l.message == "stream closed"; }, 0ms));

  // The server stops reading: once the buffers on the way are full, the echoed bytes cannot be
  // sent, and the send in progress ends the stream after its bound, without a close frame.
  stream->HoldReads(true);
  for (int i = 0; i < 32; ++i) stream->SendBinary(std::string(1 << 20, 's'));
  EXPECT_EQ(LoggedStreamEnd(h, sid), "connection_lost 0 0");
  stream->HoldReads(false);
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_EQ(stream->ClientCloseCode(), std::nullopt);
}

TEST(Stream, CarriesManyMessagesBothWaysWhateverTheServersFrames) {
  for (const std::size_t fragment : {std::size_t{0}, std::size_t{4096}, std::size_t{1000}}) {
    Harness h;
    h.Start(h.Base());
    auto control = h.Connected();
    ASSERT_NE(control, nullptr);
    const std::string sid = linkserver::NewStreamID();
    const linkserver::PumpOptions options{.bytes = 4 << 20, .message = 32 * 1024};
    auto pumped = h.server.PumpStream(sid, options, fragment);
    control->SendText(linkserver::OpenMessage(sid));
    ASSERT_EQ(pumped.wait_for(20s), std::future_status::ready) << fragment;
    const auto result = pumped.get();
    EXPECT_TRUE(result.Complete(options)) << fragment << ": " << result.received;
    // The server closes once its bytes are back.
    EXPECT_EQ(LoggedStreamEnd(h, sid), "closed_by_server 0 1000") << fragment;
  }
}

TEST(Stream, NoProbeWhileAStreamIsOpen) {
  Harness h;
  Options o = h.Base();
  o.Timings.ProbeEvery = 20ms;
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  auto stream = OpenStream(h, *control, linkserver::NewStreamID());
  ASSERT_NE(stream, nullptr);
  std::this_thread::sleep_for(50ms);
  const int during = h.echo.Accepted();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.echo.Accepted(), during);
  stream->Close(1000);
  ASSERT_TRUE(stream->WaitEnded());
  for (int i = 0; i < 100 && h.echo.Accepted() == during; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(h.echo.Accepted(), during);  // the probes come back
}

TEST(Stream, ARefusedStreamDialIsLoggedNotRefused) {
  Harness h;
  h.Start(h.Base());
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  h.server.RefuseStream(sid, 403, "{}");
  control->SendText(linkserver::OpenMessage(sid));
  ASSERT_TRUE(h.lines->WaitFor([&](const LogSink::Line& l) {
    return l.message == "stream not opened: the server refused the stream WebSocket" &&
           l.Attr("http_status") == "403" && l.Attr("cause") == "refused" &&
           l.Attr("stream_id") == sid;
  }));
  EXPECT_FALSE(control->NextText(R"({"t":"refuse")", 200ms));
}

}  // namespace
}  // namespace velmora::tunnel::testing

namespace velmora::tunnel::testing {
namespace {

TEST(Stream, TheRunsEndAndARevocationEndEveryStream) {
  struct Case {
    std::string name;
    std::function<void(Harness&, linkserver::Conn&)> end;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"stop", [](Harness& h, linkserver::Conn&) { h.Stop(); }, "shutdown 1000 0"},
      {"revoked", [](Harness&, linkserver::Conn& c) { c.Close(4403, "revoked"); },
       "revoked 1000 0"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Start(h.Base());
    auto control = h.Connected();
    ASSERT_NE(control, nullptr) << c.name;
    const std::string sid = linkserver::NewStreamID();
    auto stream = OpenStream(h, *control, sid);
    ASSERT_NE(stream, nullptr) << c.name;
    c.end(h, *control);
    ASSERT_TRUE(stream->WaitEnded()) << c.name;
    EXPECT_EQ(stream->ClientCloseCode(), 1000) << c.name;
    EXPECT_EQ(LoggedStreamEnd(h, sid), c.logged) << c.name;
    // Run returns only after the stream task has ended.
    ASSERT_TRUE(h.Result()) << c.name;
  }
}

}  // namespace
}  // namespace velmora::tunnel::testing
