// The clocks the benchmarks read: the monotonic clock the fake screen helper stamps its pictures
// with, and the CPU clocks of a thread or of the process.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace velmora::bench {

inline uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The CPU clock of another thread of this process, by its kernel id (what
// pthread_getcpuclockid gives for a thread one holds no handle of).
inline clockid_t ThreadCPUClock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
}

// CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID or one of the clocks above, in seconds.
inline double CPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace velmora::bench
