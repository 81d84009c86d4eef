// A small coverage-guided fuzzer for g++ builds, which have no libFuzzer.
//
// The libraries under test are compiled with -fsanitize-coverage=trace-pc,trace-cmp (see
// cmake/VelmoraFuzz.cmake): every basic block calls __sanitizer_cov_trace_pc, which this file
// folds into an edge map the way AFL does, and every comparison reports its operands, which
// become a dictionary of values worth trying. An input that reaches a new (edge, hit-count
// bucket) joins the corpus. Targets define LLVMFuzzerTestOneInput, so they also build with
// libFuzzer where a compiler has it, and may define VelmoraFuzzSeeds to hand in built-in seeds.
//
// Usage: target [-runs=N] [-seed=N] [-max_len=N] [-max_total_time=S] [-artifact_prefix=P]
//               [dir|file]...
// Directories add their files to the seeds (and, with -save=1, take the new corpus entries);
// with only files named and no -runs, each file is run once (to reproduce a crash).
// A crash, a sanitizer report or an abort writes the input to <prefix>crash-<hash>.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: built-in seeds (for example the rows of a test table).
extern "C" __attribute__((weak)) void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data,
                                                                   std::size_t size));
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

constexpr std::size_t kMapSize = 1 << 16;
// Hit counts of the current run, indexed by edge.
std::uint8_t g_hits[kMapSize];
// Every (edge, bucket) seen so far: bit b of g_seen[e] is bucket b of edge e.
std::uint8_t g_seen[kMapSize];
std::uintptr_t g_prev = 0;

// Operands of recent comparisons; the mutator writes them into inputs.
struct Token {
  std::uint8_t bytes[32] = {};
  std::uint8_t size = 0;
};
constexpr std::size_t kTokens = 1024;
Token g_tokens[kTokens];
std::size_t g_token_next = 0;
// Only the target's run is observed. Inline functions of the standard library may be shared
// with instrumented code (one copy per program), so the hooks guard against entering themselves
// and use none.
bool g_recording = false;
bool g_in_hook = false;

#define VELMORA_FUZZ_HOOK __attribute__((no_sanitize("address", "undefined")))

VELMORA_FUZZ_HOOK void RecordToken(const void* data, std::size_t size) {
  if (!g_recording || g_in_hook || size == 0) return;
  g_in_hook = true;
  Token& token = g_tokens[g_token_next++ % kTokens];
  token.size = static_cast<std::uint8_t>(size < sizeof token.bytes ? size : sizeof token.bytes);
  std::memcpy(token.bytes, data, token.size);
  g_in_hook = false;
}

template <typename T>
VELMORA_FUZZ_HOOK void RecordCmp(T a, T b) {
  if (a == b) return;
  // Small constants say little; lengths, codes and magic numbers say a lot.
  RecordToken(&a, sizeof a);
  RecordToken(&b, sizeof b);
}

VELMORA_FUZZ_HOOK std::uintptr_t Mix(std::uintptr_t pc) {
  pc ^= pc >> 17;
  pc *= 0xed5ad4bbU;
  pc ^= pc >> 11;
  return pc;
}

}  // namespace

extern "C" {
VELMORA_FUZZ_HOOK void __sanitizer_cov_trace_pc() {
  if (!g_recording) return;
  const std::uintptr_t here = Mix(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  std::uint8_t& hit = g_hits[(here ^ g_prev) & (kMapSize - 1)];
  if (hit != 255) ++hit;
  g_prev = here >> 1;
}
void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) { RecordCmp(a, b); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
void __sanitizer_cov_trace_switch(std::uint64_t value, std::uint64_t* cases) {
  // cases[0] is the count, cases[1] the width in bits, then the case values.
  for (std::uint64_t i = 0; i < cases[0] && i < 8; ++i) {
    if (cases[2 + i] != value) {
      const std::uint64_t c = cases[2 + i];
      RecordToken(&c, cases[1] >= 8 ? cases[1] / 8 : 1);
    }
  }
}
// Called by the sanitizers' interceptors: the other side of a memcmp is often a keyword.
void __sanitizer_weak_hook_memcmp(void*, const void* s1, const void* s2, std::size_t n, int r) {
  if (r != 0 && n > 1) {
    RecordToken(s1, n);
    RecordToken(s2, n);
  }
}
void __sanitizer_weak_hook_strcmp(void*, const char* s1, const char* s2, int r) {
  if (r != 0 && g_recording) {
    RecordToken(s1, std::strlen(s1));
    RecordToken(s2, std::strlen(s2));
  }
}
}

namespace {

using Input = std::vector<std::uint8_t>;

struct Options {
  long runs = -1;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::size_t max_len = 1 << 17;
  double max_total_time = 0;
  bool save = false;
  std::string artifact_prefix;
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// The input of the run in progress, for the crash handlers.
const Input* g_current = nullptr;
std::string g_artifact_prefix;

std::uint64_t Hash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ULL;
  return h;
}

// Async-signal-safe: only open, write and close.
void WriteCrash() {
  if (g_current == nullptr) return;
  const Input& input = *g_current;
  g_current = nullptr;
  char path[512];
  const std::uint64_t h = Hash(input.data(), input.size());
  const int n = std::snprintf(path, sizeof path, "%scrash-%016llx", g_artifact_prefix.c_str(),
                              static_cast<unsigned long long>(h));
  if (n <= 0) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t w = ::write(fd, input.data() + done, input.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  const char note[] = "\n== fuzz: the crashing input is in ";
  [[maybe_unused]] ssize_t ignored = ::write(2, note, sizeof note - 1);
  ignored = ::write(2, path, static_cast<std::size_t>(n));
  ignored = ::write(2, "\n", 1);
}

void OnSignal(int sig) {
  WriteCrash();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool ParseFlag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

Options ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    if (ParseFlag(arg, "-runs", value)) {
      options.runs = std::stol(value);
    } else if (ParseFlag(arg, "-seed", value)) {
      options.seed = std::stoull(value);
      options.seed_given = true;
    } else if (ParseFlag(arg, "-max_len", value)) {
      options.max_len = std::stoul(value);
    } else if (ParseFlag(arg, "-max_total_time", value)) {
      options.max_total_time = std::stod(value);
    } else if (ParseFlag(arg, "-save", value)) {
      options.save = value == "1";
    } else if (ParseFlag(arg, "-artifact_prefix", value)) {
      options.artifact_prefix = value;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown flag %s\n", argv[i]);
      std::exit(2);
    } else if (std::filesystem::is_directory(argv[i])) {
      options.dirs.emplace_back(arg);
    } else {
      options.files.emplace_back(arg);
    }
  }
  return options;
}

Input ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Fuzzer {
 public:
  explicit Fuzzer(const Options& options)
      : options_(options), rng_(options.seed_given ? options.seed : std::random_device()()) {}

  // Runs one input; true when it reached something new.
  bool Run(const Input& input) {
    std::memset(g_hits, 0, sizeof g_hits);
    g_prev = 0;
    g_current = &input;
    g_recording = true;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_recording = false;
    g_current = nullptr;
    ++runs_;
    bool fresh = false;
    for (std::size_t word = 0; word < kMapSize; word += 8) {
      std::uint64_t any = 0;
      std::memcpy(&any, g_hits + word, sizeof any);
      if (any == 0) continue;
      for (std::size_t e = word; e < word + 8; ++e) {
        if (g_hits[e] != 0 && Note(e)) fresh = true;
      }
    }
    return fresh;
  }

  // Folds the hit count of edge e into what has been seen; true when that is new.
  bool Note(std::size_t e) {
    const std::uint8_t bit = Bucket(g_hits[e]);
    if ((g_seen[e] & bit) != 0) return false;
    if (g_seen[e] == 0) ++edges_;
    g_seen[e] = static_cast<std::uint8_t>(g_seen[e] | bit);
    return true;
  }

  void AddSeed(Input input) {
    if (input.size() > options_.max_len) input.resize(options_.max_len);
    const bool fresh = Run(input);
    // Every seed stays in the corpus: they are the shapes worth mutating.
    (void)fresh;
    corpus_.push_back(std::move(input));
  }

  void Loop() {
    if (corpus_.empty()) corpus_.push_back(Input{});
    const auto start = std::chrono::steady_clock::now();
    auto last_report = start;
    while (options_.runs < 0 || runs_ < options_.runs) {
      Input input = Mutate(corpus_[Pick()]);
      if (Run(input)) {
        corpus_.push_back(input);
        Save(input);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report > std::chrono::seconds(5)) {
        Report("pulse");
        last_report = now;
      }
      if (options_.max_total_time > 0 &&
          std::chrono::duration<double>(now - start).count() > options_.max_total_time) {
        break;
      }
    }
    Report("done");
  }

  void Report(const char* what) const {
    std::fprintf(stderr, "fuzz %s: runs %ld, edges %zu, corpus %zu\n", what, runs_, edges_,
                 corpus_.size());
  }

 private:
  static std::uint8_t Bucket(std::uint8_t hits) {
    if (hits <= 3) return static_cast<std::uint8_t>(1u << (hits - 1));
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
  }

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  // Newer entries found more, so they get picked more.
  std::size_t Pick() {
    const std::size_t n = corpus_.size();
    return Below(2) == 0 ? Below(n) : n - 1 - Below(std::min<std::size_t>(n, 16));
  }

  void Save(const Input& input) const {
    if (!options_.save || options_.dirs.empty()) return;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(Hash(input.data(), input.size())));
    std::ofstream out(std::filesystem::path(options_.dirs.front()) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
  }

  Input Mutate(Input input) {
    const std::size_t steps = 1 + Below(6);
    for (std::size_t i = 0; i < steps; ++i) MutateOnce(input);
    if (input.size() > options_.max_len) input.resize(options_.max_len);
    return input;
  }

  void MutateOnce(Input& in) {
    static constexpr std::uint32_t kInteresting[] = {
        0,     1,     2,     4,     5,     9,     10,      0x7f,    0x80,       0xff,
        32762, 32763, 32764, 32768, 65535, 65536, 4194313, 4194314, 0x7fffffff, 0xffffffff};
    switch (Below(in.empty() ? 3 : 11)) {
      case 0: {  // insert random bytes
        const std::size_t at = Below(in.size() + 1);
        const std::size_t n = 1 + Below(8);
        for (std::size_t k = 0; k < n; ++k) {
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(at),
                    static_cast<std::uint8_t>(rng_()));
        }
        break;
      }
      case 1:  // a token from a comparison
        InsertToken(in);
        break;
      case 2:  // splice with another corpus entry
        Splice(in);
        break;
      case 3:
        in[Below(in.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
        break;
      case 4:
        in[Below(in.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 5: {  // erase a run
        const std::size_t at = Below(in.size());
        const std::size_t n = 1 + Below(std::min<std::size_t>(in.size() - at, 64));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // an interesting number, big- or little-endian, 1 to 4 bytes
        const std::uint32_t v = kInteresting[Below(std::size(kInteresting))];
        const std::size_t width = std::size_t{1} << Below(3);
        const std::size_t at = Below(in.size());
        const bool big = Below(2) == 0;
        for (std::size_t k = 0; k < width && at + k < in.size(); ++k) {
          const std::size_t shift = 8 * (big ? width - 1 - k : k);
          in[at + k] = static_cast<std::uint8_t>(v >> shift);
        }
        break;
      }
      case 7: {  // copy a run over another place
        const std::size_t from = Below(in.size());
        const std::size_t to = Below(in.size());
        const std::size_t n = Below(std::min(in.size() - from, in.size() - to) + 1);
        std::memmove(in.data() + to, in.data() + from, n);
        break;
      }
      case 8: {  // duplicate a run
        const std::size_t from = Below(in.size());
        const std::size_t n = 1 + Below(std::min<std::size_t>(in.size() - from, 256));
        const Input run(in.begin() + static_cast<std::ptrdiff_t>(from),
                        in.begin() + static_cast<std::ptrdiff_t>(from + n));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(Below(in.size() + 1)), run.begin(),
                  run.end());
        break;
      }
      case 9: {  // add or subtract a little
        const std::size_t at = Below(in.size());
        in[at] = static_cast<std::uint8_t>(in[at] + 1 + Below(16) - 8);
        break;
      }
      default:
        InsertToken(in);
        break;
    }
  }

  void InsertToken(Input& in) {
    const Token& token = g_tokens[Below(kTokens)];
    if (token.size == 0) return;
    Input bytes(token.bytes, token.bytes + token.size);
    // Integers were recorded little-endian; the formats here are mostly big-endian.
    if (token.size <= 8 && Below(2) == 0) std::reverse(bytes.begin(), bytes.end());
    const std::size_t at = Below(in.size() + 1);
    if (Below(2) == 0 || at + bytes.size() > in.size()) {
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    } else {
      std::copy(bytes.begin(), bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  void Splice(Input& in) {
    const Input& other = corpus_[Below(corpus_.size())];
    if (other.empty()) return;
    const std::size_t cut = Below(in.size() + 1);
    const std::size_t from = Below(other.size());
    in.resize(cut);
    in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
  }

  const Options& options_;
  std::mt19937_64 rng_;
  std::vector<Input> corpus_;
  long runs_ = 0;
  std::size_t edges_ = 0;
};

Fuzzer* g_seeding = nullptr;

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArgs(argc, argv);
  g_artifact_prefix = options.artifact_prefix;
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, OnSignal);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(WriteCrash);

  Fuzzer fuzzer(options);
  // Files alone: run each once.
  if (!options.files.empty() && options.dirs.empty() && options.runs < 0) {
    for (const std::string& file : options.files) {
      std::fprintf(stderr, "fuzz: running %s\n", file.c_str());
      fuzzer.Run(ReadFile(file));
    }
    return 0;
  }
  g_seeding = &fuzzer;
  if (VelmoraFuzzSeeds != nullptr) {
    VelmoraFuzzSeeds([](const std::uint8_t* data, std::size_t size) {
      g_seeding->AddSeed(Input(data, data + size));
    });
  }
  for (const std::string& file : options.files) fuzzer.AddSeed(ReadFile(file));
  for (const std::string& dir : options.dirs) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) fuzzer.AddSeed(ReadFile(path));
  }
  fuzzer.Report("seeded");
  fuzzer.Loop();
  return 0;
}
