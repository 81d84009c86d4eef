// SCTP over DTLS for the direct path's own data channels (RFC 8831): one association per peer on
// usrsctp, the channels the viewer opens with the establishment messages (dcep.h), and their
// messages both ways.
//
// Threads. An association runs two threads of its own. Its reader takes what usrsctp received
// and calls every hook and handler but transmit, one at a time and in order: a handler that
// waits holds only the reader back (the viewer's window then closes). Its writer pushes the
// messages that Send queued as usrsctp's send buffer frees. transmit comes from whichever thread
// was inside usrsctp when the packets were made: usrsctp's timers, the reader, the writer, and the
// callers of Connect, Input, Send, Close and the destructor. The packets of a Send, Connect, Input
// or a writer's push wait for that call's end and go in one transmit (with any other thread's made
// meanwhile), from the last such call to end. Every public call may come from any thread, but
// never from within transmit.
//
// Lifetimes. Channels may outlive their association: their calls then fail or do nothing. The
// association's destructor joins its threads, so it waits for a handler running at that moment:
// whoever makes a handler wait must end the wait first (the carrier's close does), and no hook or
// handler may destroy the association.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/datagrams.h"

namespace velmora::media::direct {

// Which stream ids this side opens channels on: the DTLS client the even ones, the server the
// odd ones, so that the two ends never pick the same.
enum class StreamIds { even, odd };

// One data channel on an association.
class SctpChannel {
 public:
  struct Handlers {
    // The opener's side only: the viewer acknowledged the channel (or sent on it first). It does
    // not come for a channel already open when Handle is called: look at IsOpen after it.
    std::function<void()> opened;
    // A text message arrives empty. May wait: the association's reader is held back meanwhile.
    std::function<void(std::vector<std::uint8_t> message)> message;
    // Once: the peer reset its side of the stream, or the association ended.
    std::function<void()> closed;
  };

  struct Native;
  explicit SctpChannel(std::shared_ptr<Native> native);
  ~SctpChannel();
  SctpChannel(const SctpChannel&) = delete;
  SctpChannel& operator=(const SctpChannel&) = delete;

  std::string Label() const;
  // Acknowledged (or, on the viewer's channels, answered) and not closing.
  bool IsOpen() const;
  // Connects the handlers. Called within the association's channel hook, nothing is delivered
  // before.
  void Handle(Handlers handlers);
  // Disconnects them at once; a handler running now finishes.
  void Release();

  // One binary message (PPID 53; an empty one goes as PPID 57). Never waits: what usrsctp's
  // send buffer cannot take now is copied to the channel's queue, which is unbounded (the
  // session's congestion check, on BufferedAmount, bounds it). An error once the channel is
  // closing or closed ("the data channel is closed") or the association has ended.
  base::Result<void> Send(std::span<const std::uint8_t> message);
  // Bytes accepted by Send that the viewer has not acknowledged yet: this channel's queue and
  // what usrsctp holds for the whole association (one channel is the usual case).
  std::uint64_t BufferedAmount() const;
  // Resets the channel's outgoing stream once the messages queued before have gone; the peer
  // answers with its own reset, which calls closed.
  void Close();

 private:
  std::shared_ptr<Native> native_;
};

// The socket's buffers. The send buffer holds what the session queues (it reports congestion
// at 4 MiB, so no more waits here): with room for all of it, Send hands a message to usrsctp at
// once instead of leaving it to the writer, which doubled the rate in bulk. The receive buffer
// is the window this side offers: the viewer sends little, and a wider one is memory a viewer
// could fill; a viewer that receives in bulk (the benchmark's) wants it wide.
struct SctpBuffers {
  int send = 16 << 20;
  int receive = 2 << 20;
};

class SctpAssociation {
 public:
  struct Hooks {
    // SCTP packets for the DTLS layer, each at most kMaxPacket bytes: those that one call into
    // usrsctp made (a picture's packets go in one call). Calls never overlap and keep the order
    // in which usrsctp made the packets. Called on usrsctp's paths (see above), possibly while
    // usrsctp holds its locks: must not wait long or call into the association.
    std::function<void(Datagrams packets)> transmit;
    // The viewer opened a channel; it is acknowledged already. Connect its handlers here.
    std::function<void(std::shared_ptr<SctpChannel> channel)> channel;
    // Once: the association ended. "the viewer closed the connection" when the viewer aborted or
    // shut it down, the cause otherwise.
    std::function<void(std::string why)> gone;
  };

  // The largest SCTP packet: DTLS datagrams stay within 1200 bytes (the size every path between
  // two WebRTC peers is assumed to carry), and a DTLS 1.2 record with AES-GCM adds 37 bytes to
  // its data (13 of header, 8 of explicit nonce, 16 of tag).
  static constexpr std::size_t kMaxPacket = 1200 - 37;
  // The largest message the reader assembles; a longer one aborts the association. The SDP
  // answer's a=max-message-size may advertise up to this.
  static constexpr std::size_t kMaxMessage = 1 << 20;

  // An association between the SDP's SCTP ports; nothing is sent before Connect.
  static base::Result<std::unique_ptr<SctpAssociation>> Make(std::uint16_t local_port,
                                                             std::uint16_t remote_port, Hooks hooks,
                                                             SctpBuffers buffers = {});
  // Ends the association (an ABORT to the viewer) and joins its threads; no hook runs after it
  // returns.
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Starts the association once DTLS is up; both ends connect (simultaneous open). A packet
  // that arrives before connects too, since DTLS must be up to deliver it. Later calls do
  // nothing.
  base::Result<void> Connect();
  // One SCTP packet that DTLS delivered.
  void Input(std::span<const std::uint8_t> packet);
  // Opens a reliable, ordered channel on the lowest free stream id of this side's parity; it
  // opens (opened) once the viewer acknowledges.
  base::Result<std::shared_ptr<SctpChannel>> Open(std::string label, StreamIds ids);

  struct Engine;

 private:
  explicit SctpAssociation(std::shared_ptr<Engine> engine);
  const std::shared_ptr<Engine> engine_;
  std::thread reader_;
  std::thread writer_;
};

// An SCTP packet's checksum as its header carries it (CRC32c over the packet with the checksum's
// own four bytes taken as zero, stored least significant byte first); 0 for less than a header.
std::uint32_t SctpChecksum(std::span<const std::uint8_t> packet);

}  // namespace velmora::media::direct
