// Bytes that must not outlive their use: keys, passwords, proxy addresses with credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Wipes a buffer so the optimiser cannot drop the stores.
void Wipe(void* data, std::size_t size);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::vector<std::uint8_t>& v) { Wipe(v.data(), v.size()); }

// Owns its bytes and wipes them when destroyed or overwritten. Move-only: a copy is explicit.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t> bytes);
  explicit Secret(std::string_view text);
  // Takes the text and wipes the caller's buffer.
  static Secret Take(std::string& text);
  static Secret Take(std::vector<std::uint8_t>& bytes);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const { return Secret(Bytes()); }
  void Clear();

  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), bytes_.size()}; }
  std::string_view View() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

  // Constant-time comparison of contents.
  bool Equals(std::span<const std::uint8_t> other) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Constant-time equality of two byte strings (the lengths are not secret).
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velmora::base
