// The viewer's fingerprint text and the datagrams the network hands the DTLS transport. The first
// byte picks what the rest is:
//   0: a fingerprint; one that parses writes back to a text that parses to the same value, and
//      that text writes back to itself.
//   1: datagrams (each behind a two-byte length) for a fresh server before any handshake; none
//      may complete a handshake or deliver a record.
//   2: datagrams for the server of an established association: a datagram whose first byte is
//      odd is laid (XOR) over a record the client just sent, any other goes as it is. The record
//      is delivered only when its own bytes are untouched, nothing else ever is, and afterwards
//      the association still carries a record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/media/direct/dtls.h"

namespace {

using namespace velmora::media::direct;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "dtls broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

const DtlsCertificate& Certificate(int which) {
  static const DtlsCertificate* const certificates[2] = {
      new DtlsCertificate(*DtlsCertificate::Make()), new DtlsCertificate(*DtlsCertificate::Make())};
  return *certificates[which];
}

Fingerprint FingerprintOf(const DtlsCertificate& certificate) {
  return *ParseFingerprint(certificate.Fingerprint());
}

std::vector<Bytes> SplitIntoDatagrams(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> out;
  while (size >= 2 && out.size() < 64) {
    const std::size_t length = std::min<std::size_t>((data[0] << 8 | data[1]), size - 2);
    out.emplace_back(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
  }
  return out;
}

void Fingerprints(std::string_view text) {
  const auto parsed = ParseFingerprint(text);
  if (!parsed) return;
  const std::string written = FormatFingerprint(*parsed);
  const auto again = ParseFingerprint(written);
  if (!again || *again != *parsed) Broken("a fingerprint does not read back");
  if (FormatFingerprint(*again) != written) Broken("a fingerprint's text is not stable");
}

void BeforeHandshake(const std::vector<Bytes>& datagrams) {
  DtlsTransport::Hooks hooks;
  hooks.transmit = OneByOne([](std::span<const std::uint8_t>) {});
  auto server = DtlsTransport::Make(Certificate(0), DtlsRole::server, FingerprintOf(Certificate(1)),
                                    std::move(hooks));
  if (!server) Broken("no server");
  (void)(*server)->Start();
  for (const Bytes& datagram : datagrams) {
    const auto outcome = (*server)->Receive(
        datagram, [](std::span<const std::uint8_t>) { Broken("a record without a handshake"); });
    if (outcome && outcome->connected_now) Broken("a handshake completed by noise");
    (void)(*server)->Timeout();
  }
  if ((*server)->Connected()) Broken("connected by noise");
  if ((*server)->Send(Bytes{1})) Broken("sent without a handshake");
  (*server)->Close();
}

// One association made on first use and kept: a handshake per input would slow the search.
struct Association {
  std::unique_ptr<DtlsTransport> ends[2];
  std::deque<Bytes> inboxes[2];
  std::vector<Bytes> delivered;

  Association() {
    for (int i = 0; i < 2; ++i) {
      DtlsTransport::Hooks hooks;
      hooks.transmit = OneByOne([this, i](std::span<const std::uint8_t> datagram) {
        inboxes[1 - i].emplace_back(datagram.begin(), datagram.end());
      });
      auto made = DtlsTransport::Make(Certificate(i), i == 0 ? DtlsRole::client : DtlsRole::server,
                                      FingerprintOf(Certificate(1 - i)), std::move(hooks));
      if (!made) Broken("no transport");
      ends[i] = std::move(*made);
    }
    if (!ends[0]->Start()) Broken("no start");
    Pump();
    if (!ends[0]->Connected() || !ends[1]->Connected()) Broken("no handshake");
  }

  void Feed(int to, const Bytes& datagram) {
    const auto outcome = ends[to]->Receive(datagram, [&](std::span<const std::uint8_t> record) {
      delivered.emplace_back(record.begin(), record.end());
    });
    if (!outcome) Broken("a datagram killed the association", outcome.error().Message());
  }

  void Pump() {
    while (!inboxes[0].empty() || !inboxes[1].empty()) {
      for (int i = 0; i < 2; ++i) {
        if (inboxes[i].empty()) continue;
        const Bytes datagram = std::move(inboxes[i].front());
        inboxes[i].pop_front();
        Feed(i, datagram);
      }
    }
  }

  // The datagram the client's Send of payload puts on the wire, not yet delivered.
  Bytes Record(const Bytes& payload) {
    if (!ends[0]->Send(payload)) Broken("the client cannot send");
    if (inboxes[1].size() != 1) Broken("a record is not one datagram");
    Bytes datagram = std::move(inboxes[1].front());
    inboxes[1].clear();
    return datagram;
  }
};

void Established(const std::vector<Bytes>& datagrams) {
  static Association* const association = new Association();
  Association& a = *association;
  const Bytes payload = {'v', 'e', 'l', 'm', 'o', 'r', 'a'};
  for (const Bytes& datagram : datagrams) {
    a.delivered.clear();
    if (!datagram.empty() && (datagram[0] & 1) != 0) {
      const Bytes record = a.Record(payload);
      Bytes changed = record;
      for (std::size_t i = 1; i < datagram.size(); ++i) {
        if (i - 1 < changed.size()) {
          changed[i - 1] ^= datagram[i];
        } else {
          changed.push_back(datagram[i]);
        }
      }
      a.Feed(1, changed);
      // Bytes laid past its end leave the record itself whole.
      const bool untouched = std::equal(record.begin(), record.end(), changed.begin());
      if (a.delivered.size() != (untouched ? 1u : 0u)) Broken("a changed record was delivered");
      if (untouched && a.delivered[0] != payload) Broken("a record delivered changed");
    } else {
      a.Feed(1, datagram);
      if (!a.delivered.empty()) Broken("noise delivered as a record");
    }
    a.inboxes[0].clear();  // whatever the server answered
  }
  a.delivered.clear();
  const Bytes alive = {'a', 'l', 'i', 'v', 'e'};
  a.Feed(1, a.Record(alive));
  if (a.delivered.size() != 1 || a.delivered[0] != alive) Broken("noise broke the association");
  if (!a.ends[1]->Connected()) Broken("noise closed the association");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      Fingerprints(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
      break;
    case 1:
      BeforeHandshake(SplitIntoDatagrams(data + 1, size - 1));
      break;
    default:
      Established(SplitIntoDatagrams(data + 1, size - 1));
      break;
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const auto add_bytes = [&](const Bytes& seed) { add(seed.data(), seed.size()); };
  const auto framed = [](std::uint8_t mode, const std::vector<Bytes>& datagrams) {
    Bytes seed = {mode};
    for (const Bytes& datagram : datagrams) {
      seed.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
      seed.push_back(static_cast<std::uint8_t>(datagram.size()));
      seed.insert(seed.end(), datagram.begin(), datagram.end());
    }
    return seed;
  };
  for (const std::string_view text :
       {"sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
        "EF:01:23:45:67:89",
        " SHA-384\tab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:"
        "cd:ef:01:23:45:67:89:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff ",
        "sha-512 00:11", "md5 AB:CD", "sha-256 AB::CD", "sha-256"}) {
    Bytes seed = {0};
    seed.insert(seed.end(), text.begin(), text.end());
    add_bytes(seed);
  }
  // A client's real hello, its answer to a server's flight, and the records of an association.
  std::vector<Bytes> from_client;
  std::vector<Bytes> from_server;
  {
    std::deque<Bytes> to_server;
    std::deque<Bytes> to_client;
    DtlsTransport::Hooks client_hooks;
    client_hooks.transmit = OneByOne([&](std::span<const std::uint8_t> d) {
      to_server.emplace_back(d.begin(), d.end());
      from_client.emplace_back(d.begin(), d.end());
    });
    DtlsTransport::Hooks server_hooks;
    server_hooks.transmit = OneByOne([&](std::span<const std::uint8_t> d) {
      to_client.emplace_back(d.begin(), d.end());
      from_server.emplace_back(d.begin(), d.end());
    });
    auto client = DtlsTransport::Make(Certificate(1), DtlsRole::client,
                                      FingerprintOf(Certificate(0)), std::move(client_hooks));
    auto server = DtlsTransport::Make(Certificate(0), DtlsRole::server,
                                      FingerprintOf(Certificate(1)), std::move(server_hooks));
    if (!client || !server || !(*client)->Start()) Broken("no seed handshake");
    while (!to_server.empty() || !to_client.empty()) {
      if (!to_server.empty()) {
        (void)(*server)->Receive(to_server.front(), nullptr);
        to_server.pop_front();
      }
      if (!to_client.empty()) {
        (void)(*client)->Receive(to_client.front(), nullptr);
        to_client.pop_front();
      }
    }
    (void)(*client)->Send(Bytes{'v', 'e', 'l', 'm', 'o', 'r', 'a'});
    (*client)->Close();
  }
  if (!from_client.empty()) add_bytes(framed(1, {from_client.front()}));
  add_bytes(framed(1, from_client));
  add_bytes(framed(2, from_client));
  add_bytes(framed(2, from_server));
  add_bytes(framed(2, {Bytes{1}, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Bytes(40, 0x17)}));
}
