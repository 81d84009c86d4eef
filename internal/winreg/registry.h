// The machine's registry (HKEY_LOCAL_MACHINE): keys holding typed values, each key with its own
// owner and access list.
//
// On Linux a key is a folder under the platform root (kMachineRoot), one per key, sub-keys as
// folders inside it. Its values live in one file in the folder, replaced atomically under an
// exclusive lock on the folder, so a reader sees every value as it was before or after a write,
// never half of one. The key's security is its folder's owner and mode, read back through
// winacl::Describe. Names of keys and values are compared without regard to ASCII letter case and
// kept as first written.
//
// Access is checked when a key is opened, as the system does: opening for writing needs write
// access to the key's folder, so a non-root caller gets ErrAccessDenied, and a key made private
// (SetPrivate) cannot be opened or described by anyone but root.
//
// A Key is an open handle; it holds its folder open and is closed when it goes. Keys are used on
// one thread at a time; separate handles, also in separate processes, may write at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd_posix.h"
#include "internal/winacl/acl.h"

namespace velmora::winreg {

// The system's own texts for its error codes 2 and 5.
inline const base::Error ErrNotFound("The system cannot find the file specified.");
inline const base::Error ErrAccessDenied("Access is denied.");
// Deleting a key that still has sub-keys.
inline const base::Error ErrHasSubKeys("the key has sub-keys");

// Where HKEY_LOCAL_MACHINE lives on this system.
inline constexpr std::string_view kMachineRoot = "/var/lib/velmora-platform/registry";

// The value types, numbered as the system numbers them.
enum class Type : std::uint32_t {
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDWord = 4,
  kQWord = 11,
};

// One value; a dword's data is 4 bytes and a qword's 8, little-endian; a string's its UTF-8 text.
struct Value {
  std::string name;
  Type type = Type::kBinary;
  std::vector<std::uint8_t> data;

  static Value DWord(std::string name, std::uint32_t number);
  static Value QWord(std::string name, std::uint64_t number);
  static Value String(std::string name, std::string_view text, bool expand = false);
  static Value Binary(std::string name, std::span<const std::uint8_t> bytes);

  // The number or text, when the value has that type.
  std::optional<std::uint32_t> AsDWord() const;
  std::optional<std::uint64_t> AsQWord() const;
  std::optional<std::string> AsString() const;  // plain or expandable

  bool operator==(const Value&) const = default;
};

// Whether two names of keys or values are the same name.
bool SameName(std::string_view a, std::string_view b);

enum class Access {
  kRead,   // values and sub-keys
  kWrite,  // also setting and deleting values
};

class Key {
 public:
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The path below HKEY_LOCAL_MACHINE as it was asked for.
  const std::string& Path() const { return path_; }

  // The value, or none when the key has no value of that name.
  base::Result<std::optional<Value>> Get(std::string_view name) const;
  // Every value, in the order they were first set.
  base::Result<std::vector<Value>> Values() const;
  // The names of the sub-keys as written, sorted without regard to case.
  base::Result<std::vector<std::string>> SubKeys() const;

  // Sets one value; an existing one of the same name keeps its position and written name.
  base::Result<void> Set(const Value& value);
  // ErrNotFound when there is no such value.
  base::Result<void> Delete(std::string_view name);

 private:
  friend class Registry;
  Key(base::Fd folder, std::string path, Access access)
      : folder_(std::move(folder)), path_(std::move(path)), access_(access) {}
  base::Fd folder_;
  std::string path_;
  Access access_;
};

// The registry of one root; Machine() is this computer's.
class Registry {
 public:
  explicit Registry(std::string root) : root_(std::move(root)) {}
  static Registry Machine() { return Registry(std::string(kMachineRoot)); }

  const std::string& Root() const { return root_; }

  // Paths are below HKEY_LOCAL_MACHINE, parts joined by "\"; an empty part is refused.
  // ErrNotFound when the key or a key on its path is missing.
  base::Result<Key> Open(std::string_view path, Access access) const;
  // Opens the key, creating it and any missing key on its path (root-owned, mode 0755: anyone
  // reads, only root writes).
  base::Result<Key> Create(std::string_view path, Access access) const;
  // Deletes a key and its values; ErrNotFound when it is missing, ErrHasSubKeys when it has
  // sub-keys.
  base::Result<void> DeleteKey(std::string_view path) const;

  // The key's owner and access list; needs only that its path can be walked.
  base::Result<winacl::Description> Security(std::string_view path) const;
  // Makes the key private to SYSTEM and Administrators: owned by root, mode 0700. This is the
  // form that the owner Administrators with full access for SYSTEM and Administrators only takes
  // here (Describe reads root as SYSTEM).
  base::Result<void> SetPrivate(std::string_view path) const;

 private:
  std::string root_;
};

// Seam for tests: runs before every change the registry makes on disk (a folder made, a value
// file replaced, a key deleted, an owner or mode set), with a word for the step. The program
// never sets it; a test sets it for its own scope.
class ScopedChangeHook {
 public:
  explicit ScopedChangeHook(void (*hook)(std::string_view step));
  ScopedChangeHook(const ScopedChangeHook&) = delete;
  ScopedChangeHook& operator=(const ScopedChangeHook&) = delete;
  ~ScopedChangeHook();
};

namespace detail {
// The value file's form: one line per value, "<type> <hex name> <hex data>".
std::string EncodeValues(const std::vector<Value>& values);
// Refuses anything EncodeValues would not write: unknown types, sizes that do not fit the type,
// a name met twice.
base::Result<std::vector<Value>> DecodeValues(std::string_view text);
}  // namespace detail

}  // namespace velmora::winreg
