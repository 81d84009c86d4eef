#include "internal/media/direct/dtls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::media::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Fingerprint FingerprintOf(const DtlsCertificate& certificate) {
  auto parsed = ParseFingerprint(certificate.Fingerprint());
  EXPECT_TRUE(parsed) << parsed.error().Message();
  return *parsed;
}

// One end of the pipe: a transport, the datagrams on their way to it, and what it reported.
struct End {
  std::unique_ptr<DtlsTransport> transport;
  std::deque<Bytes> inbox;
  std::vector<Bytes> delivered;
  int connected_now = 0;
  bool closed = false;
  std::optional<base::Error> failure;
  // Delivered records are sent back from within deliver, as the SCTP layer may.
  bool echo = false;
};

// Two transports wired to each other through their transmit hooks; drop decides, per direction
// and per datagram index, what the wire loses.
class Pipe {
 public:
  using Drop = std::function<bool(int from, std::size_t index, const Bytes& datagram)>;

  Pipe(DtlsRole first_role, bool first_knows_peer = true, bool second_knows_peer = true,
       DtlsTimings timings = {std::chrono::milliseconds(20)}) {
    auto one = DtlsCertificate::Make();
    auto two = DtlsCertificate::Make();
    auto stranger = DtlsCertificate::Make();
    EXPECT_TRUE(one && two && stranger);
    const DtlsRole second_role =
        first_role == DtlsRole::client ? DtlsRole::server : DtlsRole::client;
    ends_[0].transport =
        MakeEnd(*one, first_role, FingerprintOf(first_knows_peer ? *two : *stranger), 0, timings);
    ends_[1].transport =
        MakeEnd(*two, second_role, FingerprintOf(second_knows_peer ? *one : *stranger), 1, timings);
  }

  End& operator[](int i) { return ends_[i]; }
  void SetDrop(Drop drop) { drop_ = std::move(drop); }
  // Carries datagrams elsewhere than the ends' inboxes (to threads of the test's own).
  void SetCarry(std::function<void(int to, Bytes datagram)> carry) { carry_ = std::move(carry); }
  const std::vector<std::pair<int, Bytes>>& Wire() const { return wire_; }
  std::size_t Dropped() const { return dropped_; }

  void Start() {
    for (End& end : ends_) {
      auto started = end.transport->Start();
      EXPECT_TRUE(started) << started.error().Message();
    }
  }

  // Hands every datagram on its way to its end until none is left.
  void Pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < 2; ++i) {
        End& end = ends_[i];
        if (end.inbox.empty()) continue;
        const Bytes datagram = std::move(end.inbox.front());
        end.inbox.pop_front();
        Feed(i, datagram);
        moved = true;
      }
    }
  }

  void Feed(int i, const Bytes& datagram) {
    End& end = ends_[i];
    auto outcome = end.transport->Receive(datagram, [&](std::span<const std::uint8_t> record) {
      end.delivered.emplace_back(record.begin(), record.end());
      if (end.echo) {
        auto sent = end.transport->Send(record);
        EXPECT_TRUE(sent) << sent.error().Message();
      }
    });
    if (!outcome) {
      end.failure = outcome.error();
      return;
    }
    end.connected_now += outcome->connected_now ? 1 : 0;
    end.closed = end.closed || outcome->closed;
  }

  // Pumps and lets the retransmission timers run until both ends are connected or failed.
  bool Handshake() {
    Start();
    for (int round = 0; round < 40; ++round) {
      Pump();
      if (Settled()) break;
      std::optional<std::chrono::milliseconds> due;
      for (End& end : ends_) {
        if (auto left = end.transport->Timeout()) due = due ? std::min(*due, *left) : *left;
      }
      if (!due) break;
      std::this_thread::sleep_for(*due);
      for (End& end : ends_) {
        if (!end.failure) {
          auto resent = end.transport->OnTimeout();
          if (!resent) end.failure = resent.error();
        }
      }
    }
    return ends_[0].transport->Connected() && ends_[1].transport->Connected();
  }

 private:
  bool Settled() {
    for (End& end : ends_) {
      if (!end.failure && !end.transport->Connected()) return false;
    }
    return true;
  }

  std::unique_ptr<DtlsTransport> MakeEnd(const DtlsCertificate& mine, DtlsRole role,
                                         Fingerprint remote, int from, DtlsTimings timings) {
    DtlsTransport::Hooks hooks;
    hooks.transmit = OneByOne([this, from](std::span<const std::uint8_t> datagram) {
      Bytes copy(datagram.begin(), datagram.end());
      if (carry_) return carry_(1 - from, std::move(copy));
      wire_.emplace_back(from, copy);
      const std::size_t index = sent_[from]++;
      if (drop_ && drop_(from, index, copy)) {
        ++dropped_;
        return;
      }
      ends_[1 - from].inbox.push_back(std::move(copy));
    });
    auto made = DtlsTransport::Make(mine, role, std::move(remote), std::move(hooks), timings);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  End ends_[2];
  Drop drop_;
  std::function<void(int to, Bytes datagram)> carry_;
  std::size_t sent_[2] = {0, 0};
  std::size_t dropped_ = 0;
  std::vector<std::pair<int, Bytes>> wire_;
};

TEST(DtlsCertificate, FingerprintIsUpperCaseSha256OfAFreshKey) {
  auto one = DtlsCertificate::Make();
  auto two = DtlsCertificate::Make();
  ASSERT_TRUE(one && two);
  const std::string text = one->Fingerprint();
  EXPECT_THAT(text, testing::MatchesRegex("sha-256 [0-9A-F][0-9A-F](:[0-9A-F][0-9A-F]){31}"));
  EXPECT_EQ(FormatFingerprint(FingerprintOf(*one)), text);
  EXPECT_NE(two->Fingerprint(), text);
}

TEST(DtlsTransport, HandshakeAndRecordsBothWaysInEitherRole) {
  for (const DtlsRole role : {DtlsRole::client, DtlsRole::server}) {
    SCOPED_TRACE(role == DtlsRole::client ? "first end is the client" : "first end is the server");
    Pipe pipe(role);
    EXPECT_FALSE(pipe[0].transport->Send(Pattern(1, 1)));  // not before the handshake
    ASSERT_TRUE(pipe.Handshake());
    EXPECT_EQ(pipe[0].connected_now, 1);
    EXPECT_EQ(pipe[1].connected_now, 1);
    for (const auto& [from, datagram] : pipe.Wire()) {
      EXPECT_LE(datagram.size(), DtlsTransport::kLinkMtu) << "handshake datagram from " << from;
    }

    pipe[1].echo = true;
    const std::vector<Bytes> records = {Pattern(1, 3), Pattern(1200, 9), Pattern(600, 77)};
    for (const Bytes& record : records) ASSERT_TRUE(pipe[0].transport->Send(record));
    ASSERT_TRUE(pipe[1].transport->Send(Pattern(1199, 200)));
    pipe.Pump();
    EXPECT_EQ(pipe[1].delivered, records);
    std::vector<Bytes> back = {Pattern(1199, 200)};
    back.insert(back.end(), records.begin(), records.end());
    EXPECT_EQ(pipe[0].delivered, back);
    EXPECT_FALSE(pipe[0].failure);
    EXPECT_FALSE(pipe[1].failure);
    EXPECT_FALSE(pipe[0].transport->Timeout());
    EXPECT_FALSE(pipe[0].transport->Send(Bytes(DtlsTransport::kMaxRecord + 1)));
  }
}

TEST(DtlsTransport, WrongFingerprintFailsTheHandshakeOnTheSideThatChecks) {
  for (const DtlsRole checker : {DtlsRole::client, DtlsRole::server}) {
    SCOPED_TRACE(checker == DtlsRole::client ? "the client checks" : "the server checks");
    Pipe pipe(checker, /*first_knows_peer=*/false);
    EXPECT_FALSE(pipe.Handshake());
    ASSERT_TRUE(pipe[0].failure);
    EXPECT_EQ(pipe[0].failure->Message(),
              "the viewer's certificate does not match its fingerprint");
    EXPECT_EQ(pipe[0].connected_now, 0);
    EXPECT_FALSE(pipe[1].transport->Connected());
    // The other side heard the alert, and the checker stays dead.
    ASSERT_TRUE(pipe[1].failure);
    EXPECT_THAT(pipe[1].failure->Message(), HasSubstr("DTLS handshake failed"));
    EXPECT_FALSE(pipe[0].transport->Send(Pattern(1, 1)));
    auto again = pipe[0].transport->Receive(Pattern(20, 22), nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), pipe[0].failure->Message());
  }
}

TEST(DtlsTransport, LostHandshakeDatagramsAreResentOnTheTimer) {
  struct Case {
    const char* name;
    Pipe::Drop drop;
  };
  // End 0 is the client. A flight goes out as one datagram, its retransmissions one message
  // each. The server's last flight (change_cipher_spec first) goes once the server is done: only
  // the client's resent flight brings it again.
  auto random = std::make_shared<std::mt19937>(7);
  const std::vector<Case> cases = {
      {"client hello", [](int from, std::size_t i, const Bytes&) { return from == 0 && i == 0; }},
      {"server flight and part of its resending",
       [](int from, std::size_t i, const Bytes&) { return from == 1 && i < 3; }},
      {"client flight", [](int from, std::size_t i, const Bytes&) { return from == 0 && i == 1; }},
      {"server's finished",
       [seen = std::make_shared<bool>(false)](int from, std::size_t, const Bytes& datagram) {
         if (from != 1 || datagram[0] != 20 || *seen) return false;
         return *seen = true;
       }},
      {"a third of all", [random](int, std::size_t, const Bytes&) { return (*random)() % 3 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(DtlsRole::client);
    pipe.SetDrop(c.drop);
    ASSERT_TRUE(pipe.Handshake());
    EXPECT_EQ(pipe[0].connected_now, 1);
    EXPECT_EQ(pipe[1].connected_now, 1);
    // Done despite a lost datagram: it was resent, on this pipe's timer or, when the machine is
    // slow enough for the timer to pass within a step, by OpenSSL inside that step.
    EXPECT_GT(pipe.Dropped(), 0u);
    pipe.SetDrop(nullptr);
    ASSERT_TRUE(pipe[0].transport->Send(Pattern(300, 5)));
    ASSERT_TRUE(pipe[1].transport->Send(Pattern(301, 6)));
    pipe.Pump();
    EXPECT_EQ(pipe[1].delivered, std::vector<Bytes>{Pattern(300, 5)});
    EXPECT_EQ(pipe[0].delivered, std::vector<Bytes>{Pattern(301, 6)});
  }
}

TEST(DtlsTransport, GarbageAndForgedRecordsAreDropped) {
  Pipe pipe(DtlsRole::client);
  // Before the handshake: what is no DTLS at all, and a record head cut short.
  for (const Bytes& junk : {Bytes{}, Bytes{0x00, 0x01, 0x00, 0x08}, Pattern(200, 0x80),
                            Bytes{0x16, 0xFE, 0xFD, 0x00}}) {
    pipe.Feed(1, junk);
    EXPECT_FALSE(pipe[1].failure) << pipe[1].failure->Message();
  }
  ASSERT_TRUE(pipe.Handshake());

  const std::size_t sent_before = pipe.Wire().size();
  ASSERT_TRUE(pipe[0].transport->Send(Pattern(100, 1)));
  const Bytes record = pipe.Wire().at(sent_before).second;
  pipe.Pump();
  ASSERT_EQ(pipe[1].delivered.size(), 1u);

  Bytes tampered = record;
  tampered[tampered.size() / 2] ^= 0x01;
  Bytes truncated(record.begin(), record.end() - 1);
  Bytes epoch_zero = record;
  epoch_zero[3] = 0;
  epoch_zero[4] = 0;
  // Shorter than the cipher's nonce and tag, with a sequence number not yet seen: OpenSSL alone
  // would end the association for it.
  ASSERT_TRUE(pipe[0].transport->Send(Pattern(50, 3)));
  const Bytes unseen = pipe.Wire().back().second;
  pipe[1].inbox.clear();
  Bytes short_sealed(unseen.begin(), unseen.begin() + 13 + 8);
  short_sealed[11] = 0;
  short_sealed[12] = 8;
  Bytes short_behind = record;
  short_behind.insert(short_behind.end(), short_sealed.begin(), short_sealed.end());
  // The same inside a record whose head is no DTLS header but claims it.
  Bytes short_inside = {0x17, 0xD2, 0x27, 0, 1, 0, 0, 0, 0, 0, 9, 0x00, 21};
  short_inside.insert(short_inside.end(), short_sealed.begin(), short_sealed.end());
  // Another client's hello in the clear, carrying the short record in its body: OpenSSL alone
  // drops the hello but then reads on inside it.
  Bytes hello;
  auto other_certificate = DtlsCertificate::Make();
  ASSERT_TRUE(other_certificate);
  auto other = DtlsTransport::Make(
      *other_certificate, DtlsRole::client, FingerprintOf(*other_certificate),
      {.transmit =
           OneByOne([&](std::span<const std::uint8_t> d) { hello.assign(d.begin(), d.end()); })});
  ASSERT_TRUE(other && (*other)->Start());
  ASSERT_EQ(hello.at(13), 1);  // client_hello
  ASSERT_GE(hello.size(), 13 * 9 + short_sealed.size());
  std::ranges::copy(short_sealed, hello.begin() + 13 * 9);
  for (const Bytes& junk :
       {tampered, truncated, record /* replayed */, epoch_zero, short_sealed, short_behind,
        short_inside, hello, Pattern(1200, 0x17), Pattern(30, 0x00)}) {
    pipe.Feed(1, junk);
  }
  EXPECT_EQ(pipe[1].delivered.size(), 1u);
  EXPECT_FALSE(pipe[1].failure) << pipe[1].failure->Message();
  EXPECT_TRUE(pipe[1].transport->Connected());
  pipe.Pump();  // an alert, had the receiver sent one, would end the sender here
  EXPECT_FALSE(pipe[0].failure) << pipe[0].failure->Message();
  ASSERT_TRUE(pipe[0].transport->Send(Pattern(10, 2)));
  pipe.Pump();
  EXPECT_EQ(pipe[1].delivered.back(), Pattern(10, 2));
}

TEST(DtlsTransport, CloseNotifyReachesThePeerOnce) {
  Pipe pipe(DtlsRole::server);
  ASSERT_TRUE(pipe.Handshake());
  const std::size_t sent_before = pipe.Wire().size();
  pipe[0].transport->Close();
  pipe[0].transport->Close();
  EXPECT_EQ(pipe.Wire().size(), sent_before + 1);
  EXPECT_FALSE(pipe[0].transport->Connected());
  EXPECT_FALSE(pipe[0].transport->Send(Pattern(1, 1)));
  pipe.Pump();
  EXPECT_TRUE(pipe[1].closed);
  EXPECT_FALSE(pipe[1].failure);
  EXPECT_FALSE(pipe[1].transport->Connected());
  EXPECT_FALSE(pipe[1].transport->Send(Pattern(1, 1)));
}

// Send from one thread while Receive runs on another, as the SCTP layer and the ICE thread do;
// end 1 also answers each record from within deliver.
TEST(DtlsTransport, SendAndReceiveOnTheirOwnThreads) {
  Pipe pipe(DtlsRole::client);
  ASSERT_TRUE(pipe.Handshake());

  struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Bytes> datagrams;
  };
  Inbox inboxes[2];
  std::atomic<bool> done{false};
  pipe.SetCarry([&](int to, Bytes datagram) {
    const std::lock_guard lock(inboxes[to].mutex);
    inboxes[to].datagrams.push_back(std::move(datagram));
    inboxes[to].ready.notify_one();
  });

  constexpr int kRecords = 300;
  const auto record = [](std::uint8_t tag, int n) {
    Bytes out = Pattern(static_cast<std::size_t>(n * 37 % 1200 + 1), static_cast<std::uint8_t>(n));
    out[0] = tag;
    return out;
  };
  std::vector<Bytes> got[2];
  std::atomic<std::size_t> counts[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      DtlsTransport& transport = *pipe[i].transport;
      for (;;) {
        std::unique_lock lock(inboxes[i].mutex);
        inboxes[i].ready.wait_for(lock, std::chrono::milliseconds(5),
                                  [&] { return !inboxes[i].datagrams.empty(); });
        if (inboxes[i].datagrams.empty()) {
          if (done) return;
          continue;
        }
        Bytes datagram = std::move(inboxes[i].datagrams.front());
        inboxes[i].datagrams.pop_front();
        lock.unlock();
        auto received = transport.Receive(datagram, [&](std::span<const std::uint8_t> data) {
          got[i].emplace_back(data.begin(), data.end());
          ++counts[i];
          if (i == 1) {
            EXPECT_TRUE(transport.Send(data));
          }
        });
        EXPECT_TRUE(received) << received.error().Message();
      }
    });
  }
  std::thread other([&] {
    for (int n = 0; n < kRecords; ++n) EXPECT_TRUE(pipe[1].transport->Send(record('B', n)));
  });
  for (int n = 0; n < kRecords; ++n) EXPECT_TRUE(pipe[0].transport->Send(record('A', n)));
  other.join();
  for (int wait = 0; wait < 2000 && (counts[0] < 2 * kRecords || counts[1] < kRecords); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  for (std::thread& thread : threads) thread.join();

  std::vector<Bytes> sent[2];
  for (int n = 0; n < kRecords; ++n) {
    sent[0].push_back(record('A', n));
    sent[1].push_back(record('B', n));
  }
  EXPECT_EQ(got[1], sent[0]);
  std::vector<Bytes> echoed;
  std::vector<Bytes> own;
  for (const Bytes& b : got[0]) (b[0] == 'A' ? echoed : own).push_back(b);
  EXPECT_EQ(echoed, sent[0]);
  EXPECT_EQ(own, sent[1]);
}

// A peer of another make: OpenSSL configured as other stacks use it, with an RSA key, a small
// MTU (its certificate comes in fragments) and SRTP offered. The datagrams of its memory BIO are
// handed over as they come; records delimit themselves.
class PlainPeer {
 public:
  PlainPeer(bool client, const Fingerprint& ours) : ours_(ours) {
    static EVP_PKEY* const rsa = EVP_RSA_gen(2048);  // slow to make: one for the process
    if (rsa != nullptr && EVP_PKEY_up_ref(rsa) == 1) key_.reset(rsa);
    certificate_.reset(X509_new());
    X509* const cert = certificate_.get();
    X509_NAME* const name = X509_get_subject_name(cert);
    EXPECT_TRUE(key_ && cert && ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
                X509_gmtime_adj(X509_getm_notAfter(cert), 3600) &&
                X509_set_pubkey(cert, key_.get()) == 1 &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("peer"), -1, -1,
                                           0) == 1 &&
                X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key_.get(), EVP_sha256()));
    context_.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX* const context = context_.get();
    SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU);
    EXPECT_EQ(SSL_CTX_use_certificate(context, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context, key_.get()), 1);
    EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AES128_CM_SHA1_80"), 0);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    ssl_.reset(SSL_new(context));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    EXPECT_EQ(DTLS_set_link_mtu(ssl_.get(), 400), 1);
    client ? SSL_set_connect_state(ssl_.get()) : SSL_set_accept_state(ssl_.get());
  }

  Fingerprint Sha512() const {
    Fingerprint fingerprint{"sha-512", std::vector<std::uint8_t>(64)};
    unsigned int size = 0;
    EXPECT_EQ(X509_digest(certificate_.get(), EVP_sha512(), fingerprint.digest.data(), &size), 1);
    return fingerprint;
  }

  // Steps the handshake or reads what came; what it writes is on the way to the other side.
  void Step(const Bytes& datagram, std::vector<Bytes>& records) {
    if (!datagram.empty()) BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (!SSL_is_init_finished(ssl_.get())) {
      const int result = SSL_do_handshake(ssl_.get());
      if (result != 1) {
        EXPECT_EQ(SSL_get_error(ssl_.get(), result), SSL_ERROR_WANT_READ)
            << ERR_error_string(ERR_get_error(), nullptr);
      } else {
        // The peer checks our certificate the way the transport checks its own.
        X509* const theirs = SSL_get0_peer_certificate(ssl_.get());
        std::vector<std::uint8_t> digest(32);
        unsigned int size = 0;
        EXPECT_TRUE(theirs && X509_digest(theirs, EVP_sha256(), digest.data(), &size));
        EXPECT_EQ(digest, ours_.digest);
      }
    }
    std::array<std::uint8_t, 2048> buffer{};
    for (int n; SSL_is_init_finished(ssl_.get()) &&
                (n = SSL_read(ssl_.get(), buffer.data(), buffer.size())) > 0;) {
      records.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  }

  Bytes Pending() {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }

  SSL* Ssl() { return ssl_.get(); }

 private:
  Fingerprint ours_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate_{nullptr, X509_free};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  BIO* in_ = nullptr;  // the connection's
  BIO* out_ = nullptr;
};

TEST(DtlsTransport, PeerWithAnRsaKeyAndFragmentedCertificateInEitherRole) {
  for (const bool peer_is_client : {true, false}) {
    SCOPED_TRACE(peer_is_client ? "the plain peer is the client" : "the plain peer is the server");
    auto mine = DtlsCertificate::Make();
    ASSERT_TRUE(mine);
    PlainPeer peer(peer_is_client, FingerprintOf(*mine));
    std::deque<Bytes> to_peer;
    std::size_t largest = 0;
    auto made = DtlsTransport::Make(
        *mine, peer_is_client ? DtlsRole::server : DtlsRole::client, peer.Sha512(),
        {.transmit = OneByOne([&](std::span<const std::uint8_t> datagram) {
           largest = std::max(largest, datagram.size());
           to_peer.emplace_back(datagram.begin(), datagram.end());
         })});
    ASSERT_TRUE(made) << made.error().Message();
    DtlsTransport& transport = **made;
    ASSERT_TRUE(transport.Start());

    std::vector<Bytes> at_peer;
    std::vector<Bytes> at_transport;
    const auto deliver = [&](std::span<const std::uint8_t> record) {
      at_transport.emplace_back(record.begin(), record.end());
    };
    peer.Step({}, at_peer);
    for (int round = 0; round < 20; ++round) {
      while (!to_peer.empty()) {
        peer.Step(to_peer.front(), at_peer);
        to_peer.pop_front();
      }
      const Bytes from_peer = peer.Pending();
      if (from_peer.empty()) break;
      auto received = transport.Receive(from_peer, deliver);
      ASSERT_TRUE(received) << received.error().Message();
    }
    ASSERT_TRUE(transport.Connected());
    ASSERT_TRUE(SSL_is_init_finished(peer.Ssl()));
    EXPECT_THAT(SSL_get_cipher_name(peer.Ssl()), HasSubstr("GCM"));
    // Stacks built around RTP want an SRTP profile agreed, even for data alone.
    EXPECT_NE(SSL_get_selected_srtp_profile(peer.Ssl()), nullptr);
    EXPECT_LE(largest, DtlsTransport::kLinkMtu);

    ASSERT_TRUE(transport.Send(Pattern(1200, 4)));
    peer.Step(to_peer.front(), at_peer);
    EXPECT_EQ(at_peer, std::vector<Bytes>{Pattern(1200, 4)});
    const Bytes back = Pattern(900, 8);
    ASSERT_EQ(SSL_write(peer.Ssl(), back.data(), static_cast<int>(back.size())), 900);
    ASSERT_TRUE(transport.Receive(peer.Pending(), deliver));
    EXPECT_EQ(at_transport, std::vector<Bytes>{back});

    // The transport seals records itself once the peer has shown it is connected; the peer's
    // OpenSSL takes them, their sequence numbers following on, and the close after them.
    to_peer.clear();
    at_peer.clear();
    const Bytes more = Pattern(60, 6);
    const std::span<const std::uint8_t> two[] = {more, more};
    ASSERT_TRUE(transport.Send(Pattern(1100, 5)));
    ASSERT_TRUE(transport.Send(two));
    transport.Close();
    while (!to_peer.empty()) {
      peer.Step(to_peer.front(), at_peer);
      to_peer.pop_front();
    }
    EXPECT_EQ(at_peer, (std::vector<Bytes>{Pattern(1100, 5), more, more}));
    EXPECT_EQ(SSL_get_shutdown(peer.Ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
  }
}

TEST(ParseFingerprint, Table) {
  const std::string hex32 =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  std::string hex48 = hex32 + ":00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  std::string hex64 = hex48 + ":00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  std::string lower = hex32;
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return static_cast<char>(std::tolower(c)); });

  struct Good {
    std::string text;
    std::string algorithm;
    std::size_t size;
  };
  for (const Good& c : std::vector<Good>{
           {"sha-256 " + hex32, "sha-256", 32},
           {"SHA-256 " + lower, "sha-256", 32},
           {" \tSha-256 \t " + hex32 + " ", "sha-256", 32},
           {"sha-384 " + hex48, "sha-384", 48},
           {"sha-512 " + hex64, "sha-512", 64},
       }) {
    auto parsed = ParseFingerprint(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->algorithm, c.algorithm);
    ASSERT_EQ(parsed->digest.size(), c.size);
    EXPECT_EQ(parsed->digest[0], 0xAB);
    EXPECT_EQ(parsed->digest[31], 0x89);
    const auto again = ParseFingerprint(FormatFingerprint(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
  EXPECT_EQ(FormatFingerprint(*ParseFingerprint("SHA-256 " + lower)), "sha-256 " + hex32);

  struct Bad {
    std::string text;
    const char* why;
  };
  for (const Bad& c : std::vector<Bad>{
           {"", "empty"},
           {" \t ", "empty"},
           {"sha-256", "no digest"},
           {"sha-256  ", "no digest"},
           {"md5 " + hex32.substr(0, 47), "not one of"},
           {"sha-1 " + hex32.substr(0, 59), "not one of"},
           {"sha256 " + hex32, "not one of"},
           {hex32, "not one of"},
           {"sha-256 " + hex32.substr(0, 92), "not the 32 bytes of sha-256"},
           {"sha-256 " + hex32 + ":00", "not the 32 bytes of sha-256"},
           {"sha-256 " + hex48, "not the 32 bytes of sha-256"},
           {"sha-384 " + hex32, "not the 48 bytes of sha-384"},
           {"sha-256 " + hex32 + ":", "colon-separated hex pairs"},
           {"sha-256 :" + hex32, "colon-separated hex pairs"},
           {"sha-256 " + hex32.substr(0, 92) + "::0", "colon-separated hex pairs"},
           {"sha-256 " + std::string(64, 'A'), "colon-separated hex pairs"},
           {"sha-256 AB-" + hex32.substr(3), "colon-separated hex pairs"},
           {"sha-256 " + hex32.substr(0, 93) + "G", "colon-separated hex pairs"},
           {"sha-256 " + hex32.substr(0, 48) + " " + hex32.substr(49), "colon-separated hex pairs"},
           {"sha-256 A:" + hex32.substr(3), "colon-separated hex pairs"},
       }) {
    auto parsed = ParseFingerprint(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().Message(), HasSubstr(c.why)) << c.text;
    EXPECT_THAT(parsed.error().Message(), testing::StartsWith("fingerprint \"")) << c.text;
  }
}

}  // namespace
}  // namespace velmora::media::direct
