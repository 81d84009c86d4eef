#include "internal/media/direct/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/media/direct/dtls_record.h"

namespace velmora::media::direct {
namespace {

constexpr std::string_view kMismatch = "the viewer's certificate does not match its fingerprint";

// Authenticated encryption first; the CBC suites only for peers that offer nothing better.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kGroups = "X25519:P-256:P-384";

// A UDP payload can be no larger; the records of one datagram decrypt into less.
constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kReceiveBuffer = kMaxDatagram + DtlsTransport::kMaxRecord;

constexpr unsigned int kMaxRetransmitUs = 60'000'000;

struct Hash {
  std::string_view name;
  std::size_t size;
  const EVP_MD* (*md)();
};
constexpr std::array<Hash, 3> kHashes{{
    {"sha-256", 32, EVP_sha256},
    {"sha-384", 48, EVP_sha384},
    {"sha-512", 64, EVP_sha512},
}};

const Hash* FindHash(std::string_view lower_name) {
  for (const Hash& hash : kHashes) {
    if (hash.name == lower_name) return &hash;
  }
  return nullptr;
}

// The first reason on the thread's OpenSSL error queue, which it leaves empty for the next call.
std::string DrainErrors() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    if (!reason.empty()) continue;
    if (const char* text = ERR_reason_error_string(code)) {
      reason = text;
    } else {
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      reason = buffer.data();
    }
  }
  if (reason.empty()) reason = "unknown failure";
  return reason;
}

// Whether a read that gave nothing only waits for the next datagram.
bool NothingToRead(int reason) {
  return reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE;
}

// The shortest sealed record the cipher can open: its explicit nonce and its tag. OpenSSL 3.0
// answers a shorter one with a fatal internal_error instead of dropping it, so one forged
// datagram would end the association; the transport drops those itself.
std::size_t ShortestSealed(const SSL_CIPHER* cipher) {
  if (cipher == nullptr) return 0;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
      return 8 + 16;
    case NID_chacha20_poly1305:
      return 16;
    default:
      return 0;  // CBC: OpenSSL drops what is too short
  }
}

constexpr std::size_t kRecordHeader = 13;

// The datagram's record at `at`, which then moves past it; empty at the end, or where the framing
// is broken (the rest is dropped). OpenSSL gets one record at a time: given a whole datagram, it
// reads on 13 bytes after a header it discards, finding "records" inside the bytes of others.
std::span<const std::uint8_t> NextRecord(std::span<const std::uint8_t> datagram, std::size_t& at) {
  const std::size_t left = datagram.size() - at;
  if (left < kRecordHeader || datagram[at + 1] != 0xFE) return {};  // DTLS versions are 0xFExx
  const std::size_t length = std::size_t{datagram[at + 11]} << 8 | datagram[at + 12];
  if (length > left - kRecordHeader || length > SSL3_RT_MAX_ENCRYPTED_LENGTH) return {};
  const auto record = datagram.subspan(at, kRecordHeader + length);
  at += record.size();
  return record;
}

bool Sealed(std::span<const std::uint8_t> record) { return record[3] != 0 || record[4] != 0; }

// Once connected, every record of the viewer's is DTLS 1.2 in epoch 1 (there is no
// renegotiation); what else comes is at best a resent part of the handshake, which needs no answer
// (the viewer's resent Finished is in epoch 1), and at worst forged. OpenSSL 3.0 drops a record of
// another epoch but then reads on inside it, where a forged header can end the association.
bool OfTheConnection(std::span<const std::uint8_t> record) {
  return record[1] == 0xFE && record[2] == 0xFD && record[3] == 0 && record[4] == 1;
}

// A record beyond epoch 0 (sealed) too short to be opened.
bool TooShortToOpen(std::span<const std::uint8_t> record, std::size_t shortest) {
  return Sealed(record) && record.size() - kRecordHeader < shortest;
}

constexpr std::uint8_t kApplicationData = 23;
constexpr std::uint8_t kAlert = 21;

// The connection's record keys, as TLS 1.2 expands them from the master secret (RFC 5246, 6.3);
// none for a suite other than AES-GCM, whose records OpenSSL keeps sealing and opening.
std::optional<DtlsRecordCipher::Keys> RecordKeys(SSL* ssl) {
  const SSL_CIPHER* const cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::nullopt;
  std::size_t key_size = 0;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
      key_size = 16;
      break;
    case NID_aes_256_gcm:
      key_size = 32;
      break;
    default:
      return std::nullopt;
  }
  const EVP_MD* const digest = SSL_CIPHER_get_handshake_digest(cipher);
  const SSL_SESSION* const session = SSL_get_session(ssl);
  if (digest == nullptr || session == nullptr) return std::nullopt;
  std::array<std::uint8_t, SSL_MAX_MASTER_KEY_LENGTH> master{};
  const std::size_t master_size = SSL_SESSION_get_master_key(session, master.data(), master.size());
  std::string seed = "key expansion";
  std::array<std::uint8_t, SSL3_RANDOM_SIZE> random{};
  SSL_get_server_random(ssl, random.data(), random.size());
  seed.append(random.begin(), random.end());
  SSL_get_client_random(ssl, random.data(), random.size());
  seed.append(random.begin(), random.end());

  std::vector<std::uint8_t> block(2 * key_size + 2 * 4);
  EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* const context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  const std::array<OSSL_PARAM, 4> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  const bool derived = context != nullptr && master_size > 0 &&
                       EVP_KDF_derive(context, block.data(), block.size(), params.data()) == 1;
  EVP_KDF_CTX_free(context);
  OPENSSL_cleanse(master.data(), master.size());
  if (!derived) {
    ERR_clear_error();
    return std::nullopt;
  }
  // client_write_key, server_write_key, client_write_IV, server_write_IV
  const auto key = [&](std::size_t i) {
    return std::vector<std::uint8_t>(
        block.begin() + static_cast<std::ptrdiff_t>(i * key_size),
        block.begin() + static_cast<std::ptrdiff_t>((i + 1) * key_size));
  };
  const auto salt = [&](std::size_t i) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), block.data() + 2 * key_size + i * 4, out.size());
    return out;
  };
  const bool server = SSL_is_server(ssl) == 1;
  DtlsRecordCipher::Keys keys{.write_key = key(server ? 1 : 0),
                              .write_salt = salt(server ? 1 : 0),
                              .read_key = key(server ? 0 : 1),
                              .read_salt = salt(server ? 0 : 1)};
  OPENSSL_cleanse(block.data(), block.size());
  return keys;
}

base::Error OpenSSLError(std::string_view what) {
  return base::Errorf("{}: {}", what, DrainErrors());
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::vector<std::uint8_t>> DigestOf(const X509* certificate, const Hash& hash) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate, hash.md(), digest.data(), &size) != 1) {
    return base::Fail(OpenSSLError("digest of a certificate"));
  }
  return std::vector<std::uint8_t>(digest.begin(), digest.begin() + size);
}

using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// One method for every transport's BIO, made on first use and kept for the process.
const BIO_METHOD* TransportMethod(int (*write)(BIO*, const char*, int),
                                  int (*read)(BIO*, char*, int),
                                  long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* const method = [&] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora dtls datagrams");
    if (made != nullptr) {
      BIO_meth_set_write(made, write);
      BIO_meth_set_read(made, read);
      BIO_meth_set_ctrl(made, ctrl);
    }
    return made;
  }();
  return method;
}

}  // namespace

base::Result<Fingerprint> ParseFingerprint(std::string_view text) {
  const auto fail = [&](std::string_view what) {
    return base::Fail("fingerprint {}: {}", base::Quoted(text), what);
  };
  std::string_view rest = text;
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return fail("empty");
  const std::size_t name_end = std::find_if(rest.begin(), rest.end(), IsSpace) - rest.begin();
  std::string name(rest.substr(0, name_end));
  std::ranges::transform(name, name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  rest.remove_prefix(name_end);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  const Hash* const hash = FindHash(name);
  if (hash == nullptr) return fail("the hash is not one of sha-256, sha-384, sha-512");
  if (rest.empty()) return fail("no digest");

  Fingerprint parsed{std::string(hash->name), {}};
  parsed.digest.reserve(hash->size);
  for (std::size_t at = 0;; at += 3) {
    if (rest.size() < at + 2) return fail("the digest is not colon-separated hex pairs");
    const int high = HexValue(rest[at]);
    const int low = HexValue(rest[at + 1]);
    if (high < 0 || low < 0) return fail("the digest is not colon-separated hex pairs");
    parsed.digest.push_back(static_cast<std::uint8_t>(high * 16 + low));
    if (rest.size() == at + 2) break;
    if (rest[at + 2] != ':') return fail("the digest is not colon-separated hex pairs");
    if (parsed.digest.size() > hash->size) break;
  }
  if (parsed.digest.size() != hash->size) {
    return base::Fail("fingerprint {}: the digest is not the {} bytes of {}", base::Quoted(text),
                      hash->size, hash->name);
  }
  return parsed;
}

std::string FormatFingerprint(const Fingerprint& fingerprint) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string text = fingerprint.algorithm;
  text.reserve(text.size() + 3 * fingerprint.digest.size());
  for (std::size_t i = 0; i < fingerprint.digest.size(); ++i) {
    text.push_back(i == 0 ? ' ' : ':');
    text.push_back(kDigits[fingerprint.digest[i] >> 4]);
    text.push_back(kDigits[fingerprint.digest[i] & 0x0F]);
  }
  return text;
}

void DtlsCertificate::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void DtlsCertificate::CertificateFree::operator()(x509_st* certificate) const {
  X509_free(certificate);
}

base::Result<DtlsCertificate> DtlsCertificate::Make() {
  DtlsCertificate made;
  made.key_.reset(EVP_EC_gen("P-256"));
  if (!made.key_) return base::Fail(OpenSSLError("make the DTLS key"));
  made.certificate_.reset(X509_new());
  X509* const certificate = made.certificate_.get();
  if (certificate == nullptr) return base::Fail(OpenSSLError("make the DTLS certificate"));

  // The viewer checks the fingerprint, never the names or the dates; a day back covers its clock.
  const BignumPtr serial(BN_new(), BN_free);
  bool ok = serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr &&
            X509_set_version(certificate, X509_VERSION_3) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600) != nullptr &&
            X509_set_pubkey(certificate, made.key_.get()) == 1;
  X509_NAME* const name = X509_get_subject_name(certificate);
  ok = ok && name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("velmora"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(certificate, name) == 1 &&
       X509_sign(certificate, made.key_.get(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(OpenSSLError("make the DTLS certificate"));

  auto digest = DigestOf(certificate, kHashes[0]);
  if (!digest) return base::Fail(digest.error());
  made.fingerprint_ = FormatFingerprint({std::string(kHashes[0].name), std::move(*digest)});
  return made;
}

void DtlsTransport::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void DtlsTransport::ContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

DtlsTransport::DtlsTransport(Fingerprint remote, Hooks hooks, DtlsTimings timings)
    : remote_(std::move(remote)), hooks_(std::move(hooks)), timings_(timings) {
  received_.resize(kReceiveBuffer);
  pieces_.reserve(64);
}

DtlsTransport::~DtlsTransport() = default;

base::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Make(const DtlsCertificate& mine,
                                                                 DtlsRole role, Fingerprint remote,
                                                                 Hooks hooks, DtlsTimings timings) {
  if (FindHash(remote.algorithm) == nullptr ||
      remote.digest.size() != FindHash(remote.algorithm)->size) {
    return base::Fail("the viewer's fingerprint names no digest this side can check");
  }
  if (!mine.key_ || !mine.certificate_) return base::Fail("a DTLS transport needs a certificate");
  if (!hooks.transmit) return base::Fail("a DTLS transport needs a transmit hook");
  std::unique_ptr<DtlsTransport> transport(
      new DtlsTransport(std::move(remote), std::move(hooks), timings));
  if (auto ok = transport->Setup(mine, role); !ok) return base::Fail(ok.error());
  return transport;
}

base::Result<void> DtlsTransport::Setup(const DtlsCertificate& mine, DtlsRole role) {
  ERR_clear_error();
  context_.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* const context = context_.get();
  if (context == nullptr) return base::Fail(OpenSSLError("make the DTLS context"));
  // No resumption: every handshake shows the viewer's certificate, and every one is checked.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &DtlsTransport::CheckPeer, this);
  const bool configured = SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
                          SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
                          SSL_CTX_set_cipher_list(context, kCiphers) == 1 &&
                          SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
                          SSL_CTX_use_certificate(context, mine.certificate_.get()) == 1 &&
                          SSL_CTX_use_PrivateKey(context, mine.key_.get()) == 1 &&
                          SSL_CTX_check_private_key(context) == 1;
  if (!configured) return base::Fail(OpenSSLError("set up the DTLS context"));
  // Peers built around RTP fail a handshake that agreed no SRTP profile, even for data alone;
  // the keys it would give stay unused. (This call returns 0 on success.)
  if (SSL_CTX_set_tlsext_use_srtp(context, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return base::Fail(OpenSSLError("offer the SRTP profiles"));
  }

  ssl_.reset(SSL_new(context));
  SSL* const ssl = ssl_.get();
  if (ssl == nullptr) return base::Fail(OpenSSLError("make the DTLS connection"));
  SSL_set_app_data(ssl, this);
  const BIO_METHOD* const method = TransportMethod(&BioWrite, &BioRead, &BioCtrl);
  BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::Fail(OpenSSLError("make the DTLS datagram BIO"));
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one reference, taken by the connection
  if (DTLS_set_link_mtu(ssl, kLinkMtu) != 1) {
    return base::Fail(OpenSSLError("set the DTLS link MTU"));
  }
  DTLS_set_timer_cb(ssl, &DtlsTransport::NextTimer);
  if (role == DtlsRole::client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  return {};
}

base::Error DtlsTransport::Fatal(base::Error error) {
  failure_ = error;
  return error;
}

bool DtlsTransport::Matches(const X509* certificate) const {
  const Hash* const hash = FindHash(remote_.algorithm);
  if (certificate == nullptr || hash == nullptr) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate, hash->md(), digest.data(), &size) != 1) return false;
  return size == remote_.digest.size() &&
         CRYPTO_memcmp(digest.data(), remote_.digest.data(), size) == 0;
}

// Replaces the chain's verification: the viewer's certificate is self-signed, and what makes it
// the viewer's is the fingerprint its offer gave.
int DtlsTransport::CheckPeer(X509_STORE_CTX* store, void* self) {
  auto* const transport = static_cast<DtlsTransport*>(self);
  if (transport->Matches(X509_STORE_CTX_get0_cert(store))) return 1;
  transport->peer_mismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

unsigned int DtlsTransport::NextTimer(SSL* ssl, unsigned int previous_us) {
  const auto* const transport = static_cast<const DtlsTransport*>(SSL_get_app_data(ssl));
  if (previous_us == 0) {
    const auto first =
        std::chrono::duration_cast<std::chrono::microseconds>(transport->timings_.first_retransmit);
    return static_cast<unsigned int>(std::clamp<std::int64_t>(first.count(), 1, kMaxRetransmitUs));
  }
  return previous_us >= kMaxRetransmitUs / 2 ? kMaxRetransmitUs : previous_us * 2;
}

// Kept until the call that made OpenSSL write ends, so that its datagrams go out together.
int DtlsTransport::BioWrite(BIO* bio, const char* data, int size) {
  auto* const transport = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (size <= 0) return 0;
  const std::span datagram(reinterpret_cast<const std::uint8_t*>(data),
                           static_cast<std::size_t>(size));
  for (std::size_t at = 0;;) {
    const auto record = NextRecord(datagram, at);
    if (record.empty()) break;
    if (record[3] == 0 && record[4] == 1) {
      std::uint64_t sequence = 0;
      for (std::size_t i = 5; i < 11; ++i) sequence = sequence << 8 | record[i];
      transport->next_openssl_sequence_ = std::max(transport->next_openssl_sequence_, sequence + 1);
    }
  }
  transport->outgoing_.Append(datagram);
  return size;
}

void DtlsTransport::Transmit() {
  if (outgoing_.Empty()) return;
  hooks_.transmit(outgoing_.View());
  outgoing_.Clear();
}

// Hands OpenSSL the datagram being received, whole and once, as a datagram socket would.
int DtlsTransport::BioRead(BIO* bio, char* data, int size) {
  auto* const transport = static_cast<DtlsTransport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (transport->incoming_.empty() || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min(transport->incoming_.size(), static_cast<std::size_t>(size));
  std::memcpy(data, transport->incoming_.data(), n);
  transport->incoming_ = {};
  return static_cast<int>(n);
}

long DtlsTransport::BioCtrl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;
    default:
      // No MTU to query, no overhead below the link MTU, nothing pending: the caller owns the
      // wire.
      return 0;
  }
}

base::Result<void> DtlsTransport::Handshake(Outcome& outcome) {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  if (result != 1) {
    if (NothingToRead(SSL_get_error(ssl_.get(), result))) return {};
    if (peer_mismatch_) {
      ERR_clear_error();
      return base::Fail(Fatal(base::Error(std::string(kMismatch))));
    }
    return base::Fail(Fatal(OpenSSLError("the DTLS handshake failed")));
  }
  // The check ran during the handshake; this one makes sure it could not have been skipped.
  if (!Matches(SSL_get0_peer_certificate(ssl_.get()))) {
    return base::Fail(Fatal(base::Error(std::string(kMismatch))));
  }
  connected_ = true;
  outcome.connected_now = true;
  MakeRecordCipher();
  return {};
}

void DtlsTransport::MakeRecordCipher() {
  const auto keys = RecordKeys(ssl_.get());
  if (!keys) return;
  auto made = DtlsRecordCipher::Make(*keys, 1);
  if (!made) return;
  records_ = std::move(*made);
  if (!SSL_is_server(ssl_.get())) StartSealing();
}

void DtlsTransport::StartSealing() {
  if (!records_ || sealing_) return;
  records_->StartWriting(next_openssl_sequence_);
  sealing_ = true;
}

base::Result<void> DtlsTransport::Start() {
  const std::lock_guard lock(mutex_);
  const TransmitAtEnd transmit{*this};
  if (failure_) return base::Fail(*failure_);
  if (started_) return {};
  started_ = true;
  if (!SSL_is_server(ssl_.get()) && !connected_) {
    Outcome ignored;
    return Handshake(ignored);
  }
  return {};
}

base::Result<DtlsTransport::Outcome> DtlsTransport::Receive(
    std::span<const std::uint8_t> datagram,
    const std::function<void(std::span<const std::uint8_t>)>& deliver) {
  const std::lock_guard receiving(receive_mutex_);
  Outcome outcome;
  // RFC 7983: DTLS records begin with a content type of 20 to 63; anything else is not ours.
  const bool dtls = !datagram.empty() && datagram.size() <= kMaxDatagram && datagram[0] >= 20 &&
                    datagram[0] <= 63;
  pieces_.clear();
  std::optional<base::Error> failed;
  {
    const std::lock_guard lock(mutex_);
    const TransmitAtEnd transmit{*this};
    if (failure_) return base::Fail(*failure_);
    std::size_t used = 0;
    for (std::size_t at = 0; dtls && !peer_closed_ && !failed;) {
      const auto record = NextRecord(datagram, at);
      if (record.empty()) break;
      if (TooShortToOpen(record, ShortestSealed(SSL_get_current_cipher(ssl_.get())))) continue;
      if (connected_ && !OfTheConnection(record)) continue;
      if (records_ && record[0] == kApplicationData) {
        // Forged, damaged and replayed records are dropped, as OpenSSL drops them.
        if (const auto opened = records_->Open(record, received_.data() + used)) {
          pieces_.push_back({used, *opened});
          used += *opened;
          StartSealing();
        }
        continue;
      }
      incoming_ = record;
      if (!connected_) {
        if (auto stepped = Handshake(outcome); !stepped) failed = stepped.error();
      }
      // One record's plaintext is never longer than the record, so the buffer holds them all.
      while (connected_ && !peer_closed_ && !failed && received_.size() - used >= kMaxRecord) {
        ERR_clear_error();
        const int n = SSL_read(ssl_.get(), received_.data() + used, static_cast<int>(kMaxRecord));
        if (n > 0) {
          pieces_.push_back({used, static_cast<std::size_t>(n)});
          used += static_cast<std::size_t>(n);
          StartSealing();
          continue;
        }
        const int reason = SSL_get_error(ssl_.get(), n);
        if (reason == SSL_ERROR_ZERO_RETURN) {
          peer_closed_ = true;
          outcome.closed = true;
        } else if (!NothingToRead(reason)) {
          failed = Fatal(OpenSSLError("the DTLS connection failed"));
        }
        break;
      }
      incoming_ = {};
    }
  }
  // Records that came before a failure are still the viewer's, in order.
  if (deliver) {
    for (const Piece& piece : pieces_) {
      deliver(std::span<const std::uint8_t>(received_.data() + piece.offset, piece.size));
    }
  }
  if (failed) return base::Fail(*failed);
  return outcome;
}

base::Result<void> DtlsTransport::Send(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> records[] = {data};
  return Send(records);
}

base::Result<void> DtlsTransport::Send(Datagrams records) {
  const std::lock_guard lock(mutex_);
  const TransmitAtEnd transmit{*this};
  if (failure_) return base::Fail(*failure_);
  if (!connected_) return base::Fail("the DTLS handshake has not completed");
  if (close_sent_ || peer_closed_) return base::Fail("the DTLS connection is closed");
  for (const std::span<const std::uint8_t> data : records) {
    if (data.size() > kMaxRecord) {
      return base::Fail("a DTLS record of {} bytes is larger than {}", data.size(), kMaxRecord);
    }
    if (data.empty()) continue;
    if (sealing_) {
      if (!records_->Seal(kApplicationData, data, outgoing_.Bytes())) {
        return base::Fail(Fatal(base::Error("the DTLS connection ran out of sequence numbers")));
      }
      outgoing_.End();
      continue;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (n != static_cast<int>(data.size())) {
      return base::Fail(Fatal(OpenSSLError("the DTLS connection failed")));
    }
  }
  return {};
}

std::optional<std::chrono::milliseconds> DtlsTransport::Timeout() const {
  const std::lock_guard lock(mutex_);
  if (failure_) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(ssl_.get(), &left) != 1) return std::nullopt;
  const auto us = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  // Rounded up: waiting this long finds the retransmission due.
  return std::chrono::ceil<std::chrono::milliseconds>(us);
}

base::Result<void> DtlsTransport::OnTimeout() {
  const std::lock_guard lock(mutex_);
  const TransmitAtEnd transmit{*this};
  if (failure_) return base::Fail(*failure_);
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
    ERR_clear_error();
    return base::Fail(Fatal(base::Error("the viewer did not answer the DTLS handshake")));
  }
  return {};
}

bool DtlsTransport::Connected() const {
  const std::lock_guard lock(mutex_);
  return connected_ && !failure_ && !peer_closed_ && !close_sent_;
}

void DtlsTransport::Close() {
  const std::lock_guard lock(mutex_);
  const TransmitAtEnd transmit{*this};
  if (close_sent_) return;
  close_sent_ = true;
  // OpenSSL refuses a shutdown in the middle of the handshake; then there is nothing to close.
  if (connected_ && !failure_ && sealing_) {
    static constexpr std::uint8_t kCloseNotify[] = {1, 0};  // warning, close_notify
    if (records_->Seal(kAlert, kCloseNotify, outgoing_.Bytes())) outgoing_.End();
  } else if (connected_ && !failure_) {
    SSL_shutdown(ssl_.get());
  }
  ERR_clear_error();
}

}  // namespace velmora::media::direct
