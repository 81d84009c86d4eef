// The direct path's SCTP layer alone: pictures of 60 KB on one data channel between two processes
// (the connector's side sends, the viewer's receives), their packets carried by a socketpair of
// datagrams instead of DTLS and ICE. It splits the direct path's cost: what SCTP and the data
// channel take, apart from encryption and the network.
//
// Two loads: 60 pictures per second (CPU per picture of each side; latency from Send to the
// receiver's handler, p50 and p99), and bulk (MB/s, the sender keeping at most 4 MiB buffered as
// the session does). The reference, measured in the same round: the same bytes as datagrams of the
// largest SCTP packet over the same socketpair, written and read one by one, which is what moving
// the packets costs without SCTP. Medians over the rounds; the ratios are SCTP/reference.
//
//   sctp_bench [rounds] [pictures at 60/s] [MB of bulk]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/clocks.h"
#include "internal/media/direct/sctp.h"

namespace {

using velmora::media::direct::SctpAssociation;
using velmora::media::direct::SctpChannel;
using velmora::media::direct::StreamIds;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t kPicture = 60'000;
constexpr std::uint64_t kCongested = 4 << 20;

double processCpu() { return velmora::bench::CPUSeconds(CLOCK_PROCESS_CPUTIME_ID); }

struct Figures {
  double sender_cpu = 0;    // seconds
  double receiver_cpu = 0;  // seconds
  double seconds = 0;       // wall
  double p50_us = 0;
  double p99_us = 0;
};

// What the receiving process reports back over its end of the control pipe.
struct Report {
  double cpu = 0;
  double p50_us = 0;
  double p99_us = 0;
};

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, at, size);
    if (put <= 0) std::exit(2);
    at += put;
    size -= static_cast<std::size_t>(put);
  }
}

void readAll(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) std::exit(2);
    at += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::pair<double, double> percentiles(std::vector<double> values) {
  if (values.empty()) return {0, 0};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)]};
}

// One association per process over a datagram socketpair: `packets` carries SCTP, `control`
// starts the sender and brings the receiver's report back.
class End {
 public:
  End(int packets, bool sender) : packets_(packets) {
    auto made = SctpAssociation::Make(
        sender ? 5000 : 5001, sender ? 5001 : 5000,
        {.transmit = velmora::media::direct::OneByOne([this](std::span<const std::uint8_t> packet) {
           (void)::send(packets_, packet.data(), packet.size(), MSG_DONTWAIT);
         }),
         .channel =
             [this](std::shared_ptr<SctpChannel> channel) {
               SctpChannel::Handlers handlers;
               handlers.message = [this](Bytes message) { Received(message); };
               channel->Handle(std::move(handlers));
               channel_ = std::move(channel);
             },
         .gone = [](std::string) {}});
    if (!made) std::exit(3);
    association_ = std::move(*made);
    input_ = std::thread([this] {
      std::vector<std::uint8_t> packet(2048);
      for (;;) {
        const ssize_t got = ::recv(packets_, packet.data(), packet.size(), 0);
        if (got <= 0) return;
        association_->Input(std::span(packet).first(static_cast<std::size_t>(got)));
      }
    });
    (void)association_->Connect();
  }
  ~End() {
    ::shutdown(packets_, SHUT_RDWR);
    input_.join();
    association_.reset();
  }

  std::shared_ptr<SctpChannel> Open() {
    auto opened = association_->Open("screen/1", StreamIds::even);
    if (!opened) std::exit(3);
    while (!(*opened)->IsOpen()) std::this_thread::sleep_for(1ms);
    return *opened;
  }

  // The receiver: pictures stamped with the sender's monotonic clock.
  void Received(const Bytes& message) {
    if (message.size() >= 8) {
      std::uint64_t stamp = 0;
      std::memcpy(&stamp, message.data(), sizeof stamp);
      latencies_.push_back(static_cast<double>(velmora::bench::MonotonicMicros() - stamp));
    }
    const std::lock_guard lock(mu_);
    if (++count_ == target_) done_.notify_all();
  }
  // Waits for that many pictures since the last wait, without waking for each.
  void WaitFor(std::size_t pictures) {
    std::unique_lock lock(mu_);
    target_ = pictures;
    done_.wait(lock, [&] { return count_ >= target_; });
    count_ = 0;
    target_ = 0;
  }
  std::vector<double> TakeLatencies() { return std::exchange(latencies_, {}); }

 private:
  const int packets_;
  std::unique_ptr<SctpAssociation> association_;
  std::shared_ptr<SctpChannel> channel_;
  std::thread input_;
  std::mutex mu_;
  std::condition_variable done_;
  std::size_t count_ = 0;          // under mu_
  std::size_t target_ = 0;         // under mu_
  std::vector<double> latencies_;  // the reader's until WaitFor returns
};

// Commands from the sender to the receiver over the control pipe.
enum Command : std::uint32_t { kSctp = 1, kQuit = 2 };

void receiver(int packets, int control) {
  End end(packets, false);
  for (;;) {
    std::uint32_t command = 0;
    std::uint32_t expected = 0;
    readAll(control, &command, sizeof command);
    if (command == kQuit) return;
    readAll(control, &expected, sizeof expected);
    const double start = processCpu();
    end.WaitFor(expected);
    Report report{.cpu = processCpu() - start, .p50_us = 0, .p99_us = 0};
    std::tie(report.p50_us, report.p99_us) = percentiles(end.TakeLatencies());
    writeAll(control, &report, sizeof report);
  }
}

Figures sctpRound(const std::shared_ptr<SctpChannel>& channel, int control, std::size_t pictures,
                  bool paced) {
  const std::uint32_t command[2] = {kSctp, static_cast<std::uint32_t>(pictures)};
  writeAll(control, command, sizeof command);
  Bytes picture(kPicture, 0x5A);
  const auto started = std::chrono::steady_clock::now();
  const double cpu = processCpu();
  for (std::size_t i = 0; i < pictures; ++i) {
    if (paced) std::this_thread::sleep_until(started + i * 1'000'000us / 60);
    while (channel->BufferedAmount() > kCongested) std::this_thread::sleep_for(500us);
    const std::uint64_t stamp = velmora::bench::MonotonicMicros();
    std::memcpy(picture.data(), &stamp, sizeof stamp);
    if (!channel->Send(picture)) std::exit(4);
  }
  Report report;
  readAll(control, &report, sizeof report);
  return {
      .sender_cpu = processCpu() - cpu,
      .receiver_cpu = report.cpu,
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .p50_us = report.p50_us,
      .p99_us = report.p99_us};
}

// The same bytes as datagrams of the largest SCTP packet over a socketpair of their own.
Figures referenceRound(std::size_t pictures, bool paced) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::exit(5);
  const std::size_t per_picture =
      (kPicture + SctpAssociation::kMaxPacket - 1) / SctpAssociation::kMaxPacket;
  std::atomic<double> receiver_cpu{0};
  std::thread reader([&] {
    const double start = velmora::bench::CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::vector<std::uint8_t> packet(2048);
    for (std::size_t i = 0; i < pictures * per_picture; ++i) {
      if (::recv(pair[1], packet.data(), packet.size(), 0) <= 0) break;
    }
    receiver_cpu = velmora::bench::CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
  });
  const Bytes packet(SctpAssociation::kMaxPacket, 0x5A);
  const auto started = std::chrono::steady_clock::now();
  const double cpu = velmora::bench::CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (std::size_t i = 0; i < pictures; ++i) {
    if (paced) std::this_thread::sleep_until(started + i * 1'000'000us / 60);
    for (std::size_t k = 0; k < per_picture; ++k) {
      if (::send(pair[0], packet.data(), packet.size(), 0) <= 0) std::exit(5);
    }
  }
  const double sender_cpu = velmora::bench::CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
  return {
      .sender_cpu = sender_cpu,
      .receiver_cpu = receiver_cpu,
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .p50_us = 0,
      .p99_us = 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t paced = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 180;
  const std::size_t bulk_mb = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 120;
  const std::size_t bulk = bulk_mb * 1'000'000 / kPicture;

  int packets[2];
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
    return 5;
  }
  for (const int fd : packets) {
    const int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(packets[0]);
    ::close(control[0]);
    receiver(packets[1], control[1]);
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(packets[1]);
  ::close(control[1]);

  std::vector<double> cpu_paced_send, cpu_paced_recv, p50, p99, ref_paced_send, ref_paced_recv;
  std::vector<double> mbps, cpu_bulk_send, cpu_bulk_recv, ref_mbps, ref_bulk_send, ref_bulk_recv;
  {
    End end(packets[0], true);
    const auto channel = end.Open();
    for (int round = 0; round < rounds; ++round) {
      const Figures sctp_paced = sctpRound(channel, control[0], paced, true);
      const Figures sctp_bulk = sctpRound(channel, control[0], bulk, false);
      const Figures ref_paced = referenceRound(paced, true);
      const Figures ref_bulk = referenceRound(bulk, false);
      const double n = static_cast<double>(paced);
      const double mb = static_cast<double>(bulk * kPicture) / 1e6;
      cpu_paced_send.push_back(sctp_paced.sender_cpu * 1000 / n);
      cpu_paced_recv.push_back(sctp_paced.receiver_cpu * 1000 / n);
      p50.push_back(sctp_paced.p50_us);
      p99.push_back(sctp_paced.p99_us);
      ref_paced_send.push_back(ref_paced.sender_cpu * 1000 / n);
      ref_paced_recv.push_back(ref_paced.receiver_cpu * 1000 / n);
      mbps.push_back(mb / sctp_bulk.seconds);
      cpu_bulk_send.push_back(sctp_bulk.sender_cpu / mb * 1000);
      cpu_bulk_recv.push_back(sctp_bulk.receiver_cpu / mb * 1000);
      ref_mbps.push_back(mb / ref_bulk.seconds);
      ref_bulk_send.push_back(ref_bulk.sender_cpu / mb * 1000);
      ref_bulk_recv.push_back(ref_bulk.receiver_cpu / mb * 1000);
      std::printf(
          "round %d: 60/s %.3f/%.3f ms CPU per picture (send/receive), p50 %.0f us; bulk "
          "%.1f MB/s\n",
          round + 1, cpu_paced_send.back(), cpu_paced_recv.back(), p50.back(), mbps.back());
    }
  }
  const std::uint32_t quit[2] = {kQuit, 0};
  writeAll(control[0], quit, sizeof quit);
  int status = 0;
  ::waitpid(child, &status, 0);

  const auto row = [](const char* what, const std::vector<double>& sctp,
                      const std::vector<double>& reference, const char* unit) {
    const double ours = median(sctp);
    const double floor = median(reference);
    std::printf("%-34s SCTP %9.3f  reference %9.3f %-22s ratio %.2f\n", what, ours, floor, unit,
                floor > 0 ? ours / floor : 0);
  };
  std::printf("\nmedians of %d rounds: %zu pictures of %zu bytes at 60/s, %zu MB in bulk\n", rounds,
              paced, kPicture, bulk_mb);
  row("60/s, sending process", cpu_paced_send, ref_paced_send, "ms CPU per picture");
  row("60/s, receiving process", cpu_paced_recv, ref_paced_recv, "ms CPU per picture");
  std::printf("%-34s p50 %.0f us, p99 %.0f us (Send to the receiver's handler)\n", "60/s, latency",
              median(p50), median(p99));
  row("bulk, throughput", mbps, ref_mbps, "MB/s");
  row("bulk, sending process", cpu_bulk_send, ref_bulk_send, "CPU-s per GB");
  row("bulk, receiving process", cpu_bulk_recv, ref_bulk_recv, "CPU-s per GB");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
