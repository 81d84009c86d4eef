#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/errreport/platform.h"

namespace velmora::errreport {
namespace {

using Frames = std::array<void*, 48>;

// The stacks of the latest throws, by the thrown object, so that a crash report made where the
// fault was caught can show where it was thrown. A ring: only faults still in flight matter.
struct Thrown {
  const void* object = nullptr;
  Frames frames{};
  int count = 0;
};
struct ThrowRecord {
  std::mutex mu;
  std::array<Thrown, 16> ring;
  std::size_t next = 0;
};
ThrowRecord& Throws() {
  static ThrowRecord record;
  return record;
}

void Remember(const void* object) {
  Thrown thrown;
  thrown.object = object;
  thrown.count = backtrace(thrown.frames.data(), static_cast<int>(thrown.frames.size()));
  ThrowRecord& record = Throws();
  const std::scoped_lock lock(record.mu);
  record.ring[record.next] = thrown;
  record.next = (record.next + 1) % record.ring.size();
}

std::string Demangled(const char* name) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

backtrace_state* Symbols() {
  // Reads this program's own symbols and line tables; kept for the life of the process.
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct Frame {
  std::string function;
  std::string where;  // file:line, empty when unknown
};

// One return address as the frames it stands for (more than one where calls were inlined).
std::vector<Frame> Describe(void* address) {
  std::vector<Frame> out;
  const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;  // inside the call
  backtrace_pcinfo(
      Symbols(), pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        if (function == nullptr) return 0;
        std::string where;
        if (file != nullptr) {
          const std::string_view path(file);
          where = std::string(path.substr(path.rfind('/') + 1)) + ":" + std::to_string(line);
        }
        static_cast<std::vector<Frame>*>(data)->push_back({Demangled(function), where});
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  if (out.empty()) {
    backtrace_syminfo(
        Symbols(), pc,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
          if (symbol != nullptr)
            static_cast<std::vector<Frame>*>(data)->push_back({Demangled(symbol), ""});
        },
        [](void*, const char*, int) {}, &out);
  }
  if (out.empty()) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%p", address);
    out.push_back({text.data(), ""});
  }
  return out;
}

// The frames one a line; those up to the throw itself (its machinery) are left out.
std::string Format(const void* const* frames, int count) {
  std::vector<Frame> all;
  for (int i = 0; i < count; ++i) {
    auto described = Describe(const_cast<void*>(frames[i]));
    all.insert(all.end(), described.begin(), described.end());
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < all.size() && i < 8; ++i) {
    if (all[i].function == "__cxa_throw") first = i + 1;
  }
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    // Coroutine and template names run long: a line stays readable.
    out += all[i].function.substr(0, 160);
    if (!all[i].where.empty()) out += " (" + all[i].where + ")";
    out += '\n';
  }
  return out;
}

}  // namespace

std::vector<std::string> Identity() {
  std::vector<std::string> names;
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0) names.emplace_back(host.data());
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    names.emplace_back(found->pw_name);
  }
  std::erase_if(names, [](const std::string& name) { return name.size() < 2; });
  return names;
}

std::string CurrentStack() {
  Frames frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  return Format(frames.data(), count);
}

std::string StackOf(const std::exception_ptr& fault) {
  // An exception_ptr of this library holds the thrown object's address and nothing else.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &fault, sizeof object);
  if (object != nullptr) {
    Thrown found;
    {
      ThrowRecord& record = Throws();
      const std::scoped_lock lock(record.mu);
      for (std::size_t i = 1; i <= record.ring.size(); ++i) {
        const Thrown& t = record.ring[(record.next + record.ring.size() - i) % record.ring.size()];
        if (t.object == object) {
          found = t;
          break;
        }
      }
    }
    if (found.object != nullptr) return Format(found.frames.data(), found.count);
  }
  return CurrentStack();
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace velmora::errreport

// Every throw of the program passes here first, so that its stack is known where it is caught.
// The library's own __cxa_throw does the throwing.
namespace __cxxabiv1 {
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type,
                                         void (*destroy)(void*)) {
  velmora::errreport::Remember(object);
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
