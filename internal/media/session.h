// One screen session: an actor whose one task takes events from a bounded queue and owns all of
// the session's state. Every other task (the host's callers, the carriers' readers, the helper
// pipe's acceptor and reader, the process watcher, the peer's hooks and the timers) only posts.
//
// Ownership: the session is kept alive by its own task and by the tasks that post to it; the
// host holds it weakly. The session holds the host's shared part, never the Host itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/media/helper_pipe.h"
#include "internal/media/host.h"
#include "internal/media/iface.h"
#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"

namespace velmora::media {

namespace sp = screenproto;

inline constexpr std::size_t kEventQueue = 256;
inline constexpr std::size_t kMaxHeldKeys = 256;
// Pictures read from the helper pipe and not yet handled: the pipe's reader waits beyond that,
// so a viewer that stops reading holds the helper back instead of filling memory.
inline constexpr std::size_t kPicturesInFlight = 2;

// A send on a carrier whose stream is ending, cut short so that the end is not held up by a
// viewer that stopped reading; every caller treats it as no failure (the end follows at once).
inline const base::Error ErrSendCut("the send was cut: the carrier's stream is ending");
// How long an end of a stream lets a send on its carrier finish before cutting it: a viewer that
// reads still gets the "ended" that follows.
inline constexpr std::chrono::milliseconds kCutGrace{500};

// One carrier joined to the session. Everything but result belongs to the session's task.
struct attachment {
  attachment(std::string stream, std::shared_ptr<Carrier> carrier, sp::Decoder decoder,
             bool isDirect, std::optional<base::Context> carrierCtx, const base::Executor& ex);

  std::string streamID;
  std::shared_ptr<Carrier> c;
  sp::Decoder dec;
  const base::Context done;  // raised once, when the session lets the carrier go
  // Ends when no send may hold the session on this carrier any more: its stream has ended, or
  // an end of its stream was asked. Any thread may end it.
  const base::Context cut;
  // A send was left running on the carrier when it was cut: nothing more is sent on it.
  bool abandoned = false;
  bool direct = false;
  bool gotHello = false;
  std::optional<base::Context> ctx;  // a relay's: its cause ErrPathSilent means a silent path
  bool helloSent = false;
  bool needKey = false;
  int64_t bytes = 0;

  Result result() const;
  // Stores the result and raises done, once.
  void retire(Result r);

 private:
  mutable std::mutex mu_;
  Result result_;  // guarded by mu_
};

struct helperInfo {
  std::string codec;
  int64_t width = 0;
  int64_t height = 0;
  int64_t dpr = 0;
  bool provisional = false;
};

// The current direct peer; its identity tells the hooks of an older peer apart.
struct peerRec {
  std::shared_ptr<Peer> peer;
};

enum class evKind {
  kAttach = 1,
  kViewerFrame,
  kHelperConn,
  kHelperMsg,
  kPipeLost,
  kProcExit,
  kEnd,
  kLost,
  kPause,
  kTimer,
  kCandidate,
  kDirectOpen,
  kDirectGone,
  kControl,
  kConfirm,
  kEndDirect,
};

struct event {
  evKind kind = evKind::kAttach;
  std::shared_ptr<attachment> att{};
  Frame frame{};
  std::optional<base::Error> err{};
  std::shared_ptr<pipeConn> conn{};
  std::optional<sp::Message> msg{};
  std::string streamID{};
  std::string reason{};
  std::shared_ptr<base::Queue<bool>> reply{};
  bool paused = false;
  std::string timer{};
  int64_t gen = 0;
  std::shared_ptr<peerRec> ps{};
  std::string cand{};
  std::shared_ptr<Carrier> carrier{};
  bool up = false;
  std::shared_ptr<Process> proc{};
  std::shared_ptr<pipeListener> listener{};
  // A picture's place in the pipe reader's budget, given back when the event is gone.
  std::shared_ptr<void> ticket{};
};

class session : public std::enable_shared_from_this<session> {
 public:
  session(std::shared_ptr<Host::Shared> host, base::Executor executor, std::string sessionToken,
          std::string sessionCodec);
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  // The session's task.
  base::Task<void> loop();

  // Waits until the queue takes the event or the session ends; false after the end.
  base::Task<bool> post(event e);
  // From a callback on the executor: posts on a task of its own.
  void postLater(event e);
  // The host's calls and a stream's end: a lane of their own that the session takes before any
  // queued event. Never waits and drops nothing while the session lives; an end of a stream
  // cuts a send that holds the session on that stream's carrier. Any thread.
  void postControl(event e);

  const std::string token;
  const std::string codec;
  const base::Context done;  // raised once, when the session has ended
  const base::Executor executor;

 private:
  friend struct sessionTest;
  using Err = std::optional<base::Error>;

  base::Task<bool> handle(event& e);
  std::optional<event> takeControl();
  // What the queue's wait ends with when control comes; none when control is already waiting.
  std::optional<base::Context> wakeForControl();

  // Timers.
  void arm(const std::string& name, Duration d);
  void disarm(const std::string& name);
  base::Task<bool> timerFired(const std::string& name);
  base::Clock::TimePoint now() const;

  // Core.
  base::Task<Err> setState(const std::string& value);
  void setSID(const std::string& stream);
  base::Task<bool> pause(bool value);
  base::Task<void> releaseInput();
  base::Task<bool> finish(std::string reason, std::string violation = {},
                          std::source_location at = std::source_location::current());
  // A failure of a handler's steps: ErrRelayHeld is none, a failed helper write a lost pipe,
  // anything else the end with "error".
  base::Task<bool> failed(const base::Error& err,
                          std::source_location at = std::source_location::current());

  // Viewer side.
  base::Task<bool> attach(std::shared_ptr<attachment> a);
  void startReader(const std::shared_ptr<attachment>& a);
  base::Task<bool> fromCarrier(event& e);
  void lost(std::shared_ptr<attachment> a);
  base::Task<bool> viewerMsg(const sp::Message& m);
  base::Task<bool> greet();
  base::Task<bool> sendHelloOn(const std::shared_ptr<attachment>& a);
  base::Task<Err> keyframe();
  base::Task<Err> picture(const sp::Message& m);
  base::Task<Err> sendPicture(std::shared_ptr<attachment> a, const sp::Message& m, bool key);
  base::Task<Err> toCarrier(const std::shared_ptr<attachment>& a, std::string_view name,
                            const sp::FieldMap& fields);
  // The frames in order on the carrier.
  base::Task<Err> send(std::shared_ptr<attachment> a, std::vector<Frame> frames);
  // What a send on a cut carrier gives: a held relay when its path went silent, else a cut.
  Err cutShort(const std::shared_ptr<attachment>& a);
  void retire(const std::shared_ptr<attachment>& a, std::string reason, std::string violation = {},
              int64_t bytes = 0, bool handover = false);
  void detach(const std::shared_ptr<attachment>& a);
  void dropLog(std::string_view why, bool key);
  bool inputAllowed(bool on) const;

  // Helper side.
  base::Task<Err> launch();
  base::Result<std::shared_ptr<pipeListener>> listenHelper(base::Clock::TimePoint deadline);
  base::Task<Err> toHelper(std::string_view name, const sp::FieldMap& fields = {});
  base::Task<void> stopHelper();
  base::Task<bool> helperConn(event& e);
  base::Task<bool> fromHelper(event& e);
  base::Task<bool> pipeLost();
  base::Task<bool> procExit(const std::shared_ptr<Process>& proc);
  base::Task<bool> paceSwap();
  base::Task<bool> swap();
  void closeHelperPipe();

  // Direct path.
  PeerHooks hooksFor(const std::shared_ptr<peerRec>& rec);
  base::Task<bool> signal(const std::string& kind, const std::string& data);
  base::Task<bool> directEvent(event& e);
  base::Task<bool> directMsg(const std::shared_ptr<attachment>& a, const sp::Message& m);
  base::Task<bool> directReady();
  base::Task<bool> promote();
  base::Task<void> dropDirect(std::shared_ptr<attachment> a);
  base::Task<void> dropDirectAll();
  // The pictures went back to a relay.
  void offDirect();
  base::Task<bool> endDirect(const std::string& reason);
  base::Task<bool> control(bool up);
  base::Task<void> closePeer();

  // Reports through the tunnel, on its executor.
  base::Task<base::Result<void>> reportPath(std::string op);
  base::Task<base::Result<void>> reportLive();
  base::Task<void> reportEnded();

  const std::shared_ptr<Host::Shared> h_;
  const Options& o_;
  const Timings& t_;
  const log::Logger& log_;
  base::Queue<event> ev_{kEventQueue};
  std::mutex laneMu_;
  std::deque<event> lane_;                // guarded by laneMu_
  std::optional<base::Context> wake_;     // guarded by laneMu_
  std::shared_ptr<attachment> sending_;   // guarded by laneMu_: a relay whose send is awaited
  std::optional<base::Clock::Timer> cutting_;  // guarded by laneMu_: cuts sending_ after the grace
  // Under laneMu_: sending_ is cut once the grace has passed.
  void cutSoon();
  // The session's own context, handed to the Launcher; cancelled when the helper is let go.
  const base::Context ctx_;

  std::shared_ptr<attachment> att_;
  std::string sid_;
  std::shared_ptr<attachment> pending_;
  std::shared_ptr<attachment> hold_;
  std::shared_ptr<peerRec> peer_;
  int64_t candsOut_ = 0;
  bool onDirect_ = false;
  bool lossOn_ = false;
  bool launched_ = false;
  std::shared_ptr<Process> proc_;
  std::shared_ptr<pipeListener> listener_;
  std::shared_ptr<pipeConn> conn_;
  std::optional<helperInfo> info_;
  std::string state_;
  bool paused_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool swapping_ = false;
  bool procGone_ = false;
  std::string helperSID_;
  std::string helperWriteErr_;
  bool writeFailed_ = false;
  std::set<std::string, std::less<>> dropsLogged_;
  int64_t swaps_ = 0;
  std::vector<base::Clock::TimePoint> swapTimes_;
  base::Clock::TimePoint launchedAt_{};
  bool swapWait_ = false;
  bool inputHold_ = false;
  bool swapKeyDue_ = false;
  std::set<uint32_t> held_;
  int64_t btn_ = 0;
  int64_t x_ = 0;
  int64_t y_ = 0;
  std::map<std::string, int64_t, std::less<>> gens_;
  std::map<std::string, base::Clock::Timer, std::less<>> timers_;
  std::optional<base::Clock::TimePoint> lastKey_;
  int64_t frames_ = 0;
  int64_t dropped_ = 0;
  int64_t bytes_[2] = {0, 0};  // relay, direct
  int64_t pingN_ = 0;
};

// The value of a number field as a signed 64-bit integer: the integer, or its decimal text
// parsed; 0 for anything else.
int64_t numOf(const sp::Message& m, std::string_view field);

// A session-kind "state" from the device, with "reason" only when it is not empty.
base::Task<base::Result<void>> sendState(Carrier& carrier, std::string_view state,
                                         std::string_view reason);

// Whether a helper pipe's client may stay: the refusal code and the verdict.
std::pair<int, bool> peerAllowed(pipeConn& conn, const Process* proc, const std::string& helperSID,
                                 const Options& o);

// A send failure that is none: a held relay, or a send cut for an end that follows.
bool noFailure(const base::Error& err);

// Logs "screen.violation" with the word and the role ("viewer" or "helper").
void violation(const log::Logger& log, std::string_view word, std::string_view role);

}  // namespace velmora::media
