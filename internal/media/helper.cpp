// The helper side of a session: the helper pipe, the start of the screen helper through the
// launcher, the helper's conversation, the end of the helper, and desktop swaps.
#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/media/session.h"

namespace velmora::media {

using boost::asio::experimental::awaitable_operators::operator||;
using base::Context;
using base::Error;
using base::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPipeRead = 64 * 1024;
constexpr auto kSwapPace = 500ms;
constexpr auto kSwapWindow = 60s;
constexpr std::size_t kSwapCap = 10;

PipeDeadline pipeNow() { return std::chrono::steady_clock::now(); }

// Reads the helper's frames and posts each message, then the first failure. A picture waits for
// a place among those in flight; its event gives the place back once it is gone.
Task<base::Result<void>> readHelper(std::shared_ptr<session> s, std::shared_ptr<pipeConn> conn) {
  sp::Decoder dec(sp::Kind::kHelper, sp::Sender::kHelper);
  sp::Splitter split;
  std::vector<std::uint8_t> buffer(kPipeRead);
  const auto places = std::make_shared<base::Queue<bool>>(kPicturesInFlight);
  for (std::size_t i = 0; i < kPicturesInFlight; ++i) places->TryPush(true);
  for (;;) {
    auto n = co_await conn->Read(buffer);
    if (!n) {
      event lostPipe{.kind = evKind::kPipeLost, .conn = conn};
      (void)co_await s->post(std::move(lostPipe));
      co_return base::Result<void>{};
    }
    auto cut = split.Push(std::span<const std::uint8_t>(buffer.data(), *n));
    for (auto& frame : cut.frames) {
      auto decoded = dec.Push(std::move(frame));
      event e{.kind = evKind::kHelperMsg, .conn = conn};
      const bool failed = !decoded.has_value();
      if (failed) {
        e.err = decoded.error();
      } else if (!*decoded) {
        continue;
      } else {
        e.msg = std::move(**decoded);
        if (e.msg->Name == "frame") {
          const auto place = co_await places->Pop(s->done);
          if (!place) co_return base::Result<void>{};
          e.ticket = std::shared_ptr<void>(nullptr, [places](void*) { places->TryPush(true); });
        }
      }
      const bool posted = co_await s->post(std::move(e));
      if (!posted || failed) co_return base::Result<void>{};
    }
    if (cut.error) {
      event e{.kind = evKind::kHelperMsg, .err = *cut.error, .conn = conn};
      (void)co_await s->post(std::move(e));
      co_return base::Result<void>{};
    }
  }
}

}  // namespace

std::pair<int, bool> peerAllowed(pipeConn& conn, const Process* proc, const std::string& helperSID,
                                 const Options& o) {
  const auto* known = dynamic_cast<const HelperPID*>(proc);
  const uint32_t pid = known != nullptr ? known->PID() : 0;
  if (pid == 0) return {2, false};
  auto sid = o.PeerSID(conn.conn());
  if (!sid) return {-1, false};
  if (*sid != helperSID) return {1, false};
  auto client = conn.PeerPID();
  if (!client) return {-1, false};
  if (*client != pid) return {2, false};
  return {0, true};
}

base::Result<std::shared_ptr<pipeListener>> session::listenHelper(PipeDeadline deadline) {
  auto helper = o_.HelperSID();
  if (!helper) return base::Fail(helper.error());
  if (helper->empty()) return base::Fail(Error("no account for the helper"));
  auto own = ownSID();
  if (!own) return base::Fail(own.error());
  const std::string name = o_.Dir + "helper-" + newToken();
  std::string sddl = "D:P(A;;GA;;;" + *own + ")";
  if (*helper != *own) sddl += "(A;;0x12019b;;;" + *helper + ")";
  auto listener = listenPipe(name, sddl);
  if (!listener) return base::Fail(listener.error());
  helperSID_ = *helper;
  (*listener)->SetDeadline(deadline);
  return listener;
}

Task<session::Err> session::launch() {
  auto listener = listenHelper(pipeNow() + t_.HelperConnect);
  if (!listener) co_return listener.error();
  listener_ = *listener;
  auto proc = co_await o_.Launch(ctx_, listener_->name());
  if (!proc) {
    listener_->Close();
    listener_.reset();
    co_return proc.error();
  }
  proc_ = *proc;
  launchedAt_ = now();

  const auto self = shared_from_this();
  // The watcher: the process's end, unless the session ends first.
  base::Spawn(executor, Context::Background(executor),
              [self, p = proc_](const Context&) -> Task<base::Result<void>> {
                // A named context: Wait() must not outlive the Context it is called on.
                const Context ended = p->Done();
                auto either = ended.Wait() || self->done.Wait();
                const auto won = co_await std::move(either);
                if (won.index() == 0) {
                  event exited{.kind = evKind::kProcExit, .proc = p};
                  (void)co_await self->post(std::move(exited));
                }
                co_return base::Result<void>{};
              });
  // The acceptor: one client per start; clients that fail the check are refused one by one.
  base::Spawn(executor, Context::Background(executor),
              [self, l = listener_, p = proc_,
               sid = helperSID_](const Context&) -> Task<base::Result<void>> {
                for (;;) {
                  auto conn = co_await l->Accept();
                  event e{.kind = evKind::kHelperConn, .listener = l};
                  if (!conn) {
                    e.err = conn.error();
                  } else {
                    const auto [code, allowed] = peerAllowed(**conn, p.get(), sid, self->o_);
                    if (!allowed) {
                      self->log_.Warn("screen.helper.refused_peer", {{"code", code}});
                      (*conn)->Close();
                      continue;
                    }
                    e.conn = *conn;
                  }
                  (void)co_await self->post(std::move(e));
                  co_return base::Result<void>{};
                }
              });
  co_return std::nullopt;
}

Task<bool> session::helperConn(event& e) {
  listener_->Close();
  listener_.reset();
  if (e.err || !e.conn) co_return co_await finish("error");
  conn_ = e.conn;
  base::Spawn(
      executor, Context::Background(executor),
      [self = shared_from_this(), c = conn_](const Context&) { return readHelper(self, c); });
  const sp::FieldMap hello{{"protocol", int64_t{1}}};
  const auto sent = co_await toHelper("hello", hello);
  if (sent) co_return co_await finish("error");
  arm("hello", t_.HelperHello);
  co_return false;
}

Task<bool> session::fromHelper(event& e) {
  writeFailed_ = false;
  if (e.err) {
    if (auto word = sp::WordOf(*e.err)) violation(log_, *word, "helper");
    co_return co_await finish("error");
  }
  const sp::Message& m = *e.msg;
  if (procGone_ && m.Name != "error") co_return false;
  Err err;
  if (m.Name == "hello") {
    disarm("hello");
    const sp::FieldMap start{{"codec", codec},
                             {"max_width", o_.Start.MaxWidth},
                             {"max_height", o_.Start.MaxHeight},
                             {"fps", o_.Start.FPS},
                             {"bitrate_kbps", o_.Start.BitrateKbps}};
    err = co_await toHelper("start", start);
    if (!err) arm("info", t_.HelperInfo);
  } else if (m.Name == "info") {
    const std::string* named = m.Text("codec");
    if (named == nullptr || *named != codec) co_return co_await finish("error");
    disarm("info");
    helperInfo next{codec, numOf(m, "width"), numOf(m, "height"), numOf(m, "dpr"), false};
    const bool wasSwap = swapping_;
    swapping_ = false;
    if (wasSwap && info_ && !info_->provisional) {
      if (next.width != info_->width || next.height != info_->height) {
        log_.Warn("screen.helper.swap_size");
        co_return co_await finish("error");
      }
      if (paused_) err = co_await toHelper("pause");
    } else {
      const bool hadInfo = info_.has_value();
      info_ = next;
      if (!wasSwap || !hadInfo) {
        const bool ended = co_await greet();
        if (ended) co_return true;
      } else if (paused_) {
        err = co_await toHelper("pause");
      }
    }
  } else if (m.Name == "state") {
    const std::string* given = m.Text("state");
    const std::string value = given != nullptr ? *given : std::string();
    if (value == "live") {
      disarm("permission");
      disarm("info");
    } else if (value == "waiting_permission") {
      disarm("info");
      arm("permission", t_.Permission);
    }
    if (!info_) {
      info_ = helperInfo{codec, o_.Start.MaxWidth, o_.Start.MaxHeight, 100, true};
      const bool ended = co_await greet();
      if (ended) co_return true;
    }
    if (!swapping_ && value != state_ && !(paused_ && value == "live")) {
      err = co_await setState(value);
    }
  } else if (m.Name == "error") {
    const std::string* given = m.Text("word");
    const std::string word = given != nullptr ? *given : std::string();
    log_.Info("screen.helper.error", {{"word", word}});
    if (word == "denied") co_return co_await finish("denied");
    if (word == "no_capture" || word == "no_encoder") co_return co_await finish("no_helper");
    co_return co_await finish("error");
  } else if (m.Name == "frame") {
    err = co_await picture(m);
  } else if (m.Name == "clipboard") {
    if (o_.Input.Clipboard && state_ == "live" && att_ && att_->helloSent) {
      err = co_await toCarrier(att_, "clipboard", m.Fields);
    }
  }
  if (!err) co_return false;
  co_return co_await failed(*err);
}

Task<session::Err> session::toHelper(std::string_view name, const sp::FieldMap& fields) {
  if (!conn_) co_return Error("no helper");
  if (procGone_ && name != "stop") co_return std::nullopt;
  auto frame = sp::Encode(sp::Kind::kHelper, sp::Sender::kDevice, name, fields);
  if (!frame) co_return frame.error();
  const auto conn = conn_;
  auto written = co_await conn->Write(*frame, pipeNow() + t_.Write);
  if (written) co_return std::nullopt;
  helperWriteErr_ = std::string(name) + ": " + written.error().Message();
  writeFailed_ = true;
  co_return written.error();
}

Task<void> session::stopHelper() {
  if (listener_) {
    listener_->Close();
    listener_.reset();
  }
  if (conn_ && !stopping_) {
    stopping_ = true;
    (void)co_await toHelper("stop");
  }
  // The helper gets StopWait to end by itself, then it is killed; the pipe goes after it.
  base::Spawn(executor, Context::Background(executor),
              [p = proc_, c = conn_, sessionCtx = ctx_, clock = h_->clock,
               wait = t_.StopWait](const Context&) -> Task<base::Result<void>> {
                if (p) {
                  const Context waited = Context::Background(sessionCtx.GetExecutor()).WithCancel();
                  const Context ended = p->Done();
                  const auto reg = ended.OnDone([waited] { waited.Cancel(); });
                  const auto slept = co_await base::Sleep(waited, wait, *clock);
                  if (slept) p->Kill();
                }
                if (c) c->Close();
                sessionCtx.Cancel();
                co_return base::Result<void>{};
              });
}

void session::closeHelperPipe() {
  if (listener_) {
    listener_->Close();
    listener_.reset();
  }
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

Task<bool> session::pipeLost() {
  const bool swappable = dynamic_cast<const Swapper*>(proc_.get()) != nullptr;
  if (!procGone_ && swappable && !stopping_ && conn_) {
    conn_->Close();
    conn_.reset();
    inputHold_ = true;
    arm("exit", t_.StopWait);
    co_return false;
  }
  co_return co_await finish("error");
}

Task<bool> session::procExit(const std::shared_ptr<Process>& proc) {
  if (proc != proc_ || stopping_ || finished_) co_return false;
  const auto* swapper = dynamic_cast<const Swapper*>(proc.get());
  if (swapper != nullptr && swapper->Swap()) co_return co_await paceSwap();
  if (!conn_) co_return co_await finish("error");
  procGone_ = true;
  arm("exit", t_.StopWait);
  co_return false;
}

Task<bool> session::paceSwap() {
  const auto at = now();
  std::erase_if(swapTimes_, [&](auto t) { return at - t >= kSwapWindow; });
  if (swapTimes_.size() >= kSwapCap) {
    log_.Warn("screen.helper.swap_cap", {{"swaps", swapTimes_.size()}});
    if (o_.Failed) o_.Failed("swaps");
    co_return co_await finish("error");
  }
  disarm("exit");
  closeHelperPipe();
  inputHold_ = true;
  const auto since = at - launchedAt_;
  if (since >= kSwapPace) co_return co_await swap();
  swapWait_ = true;
  arm("swap", std::chrono::duration_cast<Duration>(kSwapPace - since));
  co_return false;
}

Task<bool> session::swap() {
  closeHelperPipe();
  disarm("exit");
  ++swaps_;
  swapTimes_.push_back(now());
  swapping_ = true;
  inputHold_ = true;
  swapKeyDue_ = true;
  arm("swapkey", t_.SwapKey);
  if (att_) att_->needKey = true;
  if (pending_) pending_->needKey = true;
  procGone_ = false;
  held_.clear();
  btn_ = 0;
  log_.Info("screen.helper.swapped", {{"swaps", swaps_}});
  const auto started = co_await launch();
  if (!started) co_return false;
  log_.Warn("screen.helper.swap_failed", {{"err", started->Message()}});
  co_return co_await finish("error");
}

}  // namespace velmora::media
