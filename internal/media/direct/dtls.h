// DTLS 1.2 under the direct path's data channel: this side's self-signed certificate, the viewer's
// fingerprint as its offer gives it, and a transport that runs the handshake and the records over
// datagrams the caller carries (ICE below, SCTP above).
//
// The viewer's certificate is self-signed, so no chain is checked: the handshake counts as done
// only once the certificate it presented matches the fingerprint of its offer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/datagrams.h"

// OpenSSL's handle types, so that this header needs none of its headers.
struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_st;
struct bio_st;
struct x509_store_ctx_st;

namespace velmora::media::direct {

class DtlsRecordCipher;

// A certificate's digest as SDP's a=fingerprint names it: the hash in lower case ("sha-256",
// "sha-384" or "sha-512") and the digest's bytes, as many as the hash gives.
struct Fingerprint {
  std::string algorithm;
  std::vector<std::uint8_t> digest;

  bool operator==(const Fingerprint&) const = default;
};

// Reads "sha-256 AB:CD:..." (the hash name in any ASCII case, the hex digits in either case,
// spaces or tabs around and between the two); an error names what is wrong.
base::Result<Fingerprint> ParseFingerprint(std::string_view text);
// The attribute's value: the hash name, one space, upper-case hex pairs separated by colons.
std::string FormatFingerprint(const Fingerprint& fingerprint);

// This side's certificate: a fresh ECDSA P-256 key and a self-signed certificate for it, one per
// stack. Transports take their own references, so it need not outlive them.
class DtlsCertificate {
 public:
  static base::Result<DtlsCertificate> Make();

  // SDP's a=fingerprint value for this certificate, SHA-256.
  std::string Fingerprint() const { return fingerprint_; }

  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  struct CertificateFree {
    void operator()(x509_st* certificate) const;
  };

 private:
  friend class DtlsTransport;
  DtlsCertificate() = default;
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  std::unique_ptr<x509_st, CertificateFree> certificate_;
  std::string fingerprint_;
};

enum class DtlsRole { client, server };

struct DtlsTimings {
  // The handshake's first retransmission; each next one waits twice as long, up to a minute.
  // OpenSSL counts a timer with less than 15 ms left as due, so shorter ones resend at once.
  std::chrono::milliseconds first_retransmit{1000};
};

// One DTLS association over datagrams the caller carries.
//
// Threads: every call may come from any thread; one lock serialises the calls that touch the
// connection (Send from the SCTP layer's threads, Receive from the ICE thread, the timer from a
// third). Receive runs one call at a time (a second waits), because the records it delivers point
// into a buffer the transport reuses for the next datagram. The owner destroys the transport only
// once no call runs or can come.
class DtlsTransport {
 public:
  struct Hooks {
    // The datagrams for the wire that one call produced (a handshake flight, the records of one
    // Send), in order. Called on that call's thread (Start, Receive, Send, OnTimeout, Close) under
    // the transport's lock: must not call back into the transport.
    std::function<void(Datagrams datagrams)> transmit;
  };

  // The handshake's datagrams stay within this size (the certificates fragment under it); a record
  // the caller sends goes out as one datagram of its size and the cipher's overhead (37 bytes
  // with AES-GCM).
  static constexpr std::size_t kLinkMtu = 1200;
  // The largest record Send takes.
  static constexpr std::size_t kMaxRecord = 16384;

  static base::Result<std::unique_ptr<DtlsTransport>> Make(const DtlsCertificate& mine,
                                                           DtlsRole role, Fingerprint remote,
                                                           Hooks hooks, DtlsTimings timings = {});
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its hello; the server waits for one.
  base::Result<void> Start();

  struct Outcome {
    bool connected_now = false;  // this datagram completed the handshake
    bool closed = false;         // the viewer sent close_notify
  };
  // One datagram from the wire. deliver gets each decrypted application record, in order, on this
  // thread, after the lock is released (deliver may call Send, never Receive, and may block); a
  // record's bytes stay valid until deliver returns. An error: the handshake or the connection
  // failed (e.g. "the viewer's certificate does not match its fingerprint"), and the transport is
  // dead: every later call fails with it. Dropped without an error: a datagram that is not DTLS
  // (RFC 7983's first byte), the rest of one after a broken record frame, and records that do not
  // authenticate or are too short to.
  base::Result<Outcome> Receive(std::span<const std::uint8_t> datagram,
                                const std::function<void(std::span<const std::uint8_t>)>& deliver);

  // One application record (an SCTP packet, at most about kLinkMtu bytes). An error before the
  // handshake completed, after a close or failure.
  base::Result<void> Send(std::span<const std::uint8_t> data);
  // A record for each of `records`, transmitted together; on an error, those before it are sent.
  base::Result<void> Send(Datagrams records);

  // Time until the handshake's retransmission is due (zero when overdue, none when nothing
  // waits); OnTimeout then resends, and fails when the viewer stayed silent too long.
  std::optional<std::chrono::milliseconds> Timeout() const;
  base::Result<void> OnTimeout();

  bool Connected() const;
  // Sends close_notify once (when the handshake has completed); Send fails from then on.
  void Close();

 private:
  DtlsTransport(Fingerprint remote, Hooks hooks, DtlsTimings timings);
  base::Result<void> Setup(const DtlsCertificate& mine, DtlsRole role);
  // With mutex_ held: the handshake's next step, and the check of the viewer's certificate when it
  // completes.
  base::Result<void> Handshake(Outcome& outcome);
  base::Error Fatal(base::Error error);
  // With mutex_ held: hands what OpenSSL wrote since the last call to transmit.
  void Transmit();
  // With mutex_ held, once connected: the record cipher, when the suite is AES-GCM.
  void MakeRecordCipher();
  // With mutex_ held: this side seals from now on; OpenSSL has written its last record.
  void StartSealing();
  // Declared after the lock in every call that may make OpenSSL write.
  struct TransmitAtEnd {
    DtlsTransport& transport;
    ~TransmitAtEnd() { transport.Transmit(); }
  };
  bool Matches(const x509_st* certificate) const;

  static int CheckPeer(x509_store_ctx_st* store, void* self);
  static unsigned int NextTimer(ssl_st* ssl, unsigned int previous_us);
  static int BioWrite(bio_st* bio, const char* data, int size);
  static int BioRead(bio_st* bio, char* data, int size);
  static long BioCtrl(bio_st* bio, int command, long number, void* pointer);

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  struct ContextFree {
    void operator()(ssl_ctx_st* context) const;
  };

  const Fingerprint remote_;
  const Hooks hooks_;
  const DtlsTimings timings_;

  // Held across a whole Receive, deliveries included; taken before mutex_.
  std::mutex receive_mutex_;
  // Guards everything below (OpenSSL's connection is not thread-safe).
  mutable std::mutex mutex_;
  std::unique_ptr<ssl_ctx_st, ContextFree> context_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::span<const std::uint8_t> incoming_;  // the record the read side hands to OpenSSL
  bool started_ = false;
  bool connected_ = false;
  bool peer_closed_ = false;
  bool close_sent_ = false;
  bool peer_mismatch_ = false;
  std::optional<base::Error> failure_;
  // What OpenSSL wrote during the call under way: the datagrams' bytes and where each ends.
  DatagramBuffer outgoing_;
  // Application records are sealed and opened here rather than by OpenSSL once connected (see
  // dtls_record.h). Opening starts at once; sealing once OpenSSL will write no more: at once on
  // the client, whose Finished the server has answered, and on the server at the client's first
  // record, which shows the client needs no Finished resent. Sealing goes on from the sequence
  // number after the last OpenSSL used.
  std::unique_ptr<DtlsRecordCipher> records_;
  bool sealing_ = false;
  std::uint64_t next_openssl_sequence_ = 0;  // in epoch 1

  // Decrypted records of the datagram being received, as pieces of received_: Receive's, under
  // receive_mutex_.
  std::vector<std::uint8_t> received_;
  struct Piece {
    std::size_t offset;
    std::size_t size;
  };
  std::vector<Piece> pieces_;
};

}  // namespace velmora::media::direct
