// Making report texts safe to leave the computer: secrets, addresses, names of this computer and
// its user, and long tokens become placeholders, and texts are cut to a fixed length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/secret.h"

namespace velmora::errreport {

class Scrubber {
 public:
  // key: the endpoint's key, hidden as "<key>"; hidden: texts hidden as "<name>" where they stand
  // alone (names shorter than two characters are ignored: they would hide half the text).
  Scrubber(const base::Secret& key, std::vector<std::string> hidden);

  std::string Scrub(std::string_view text) const;
  // Scrub, then Cut.
  std::string Clip(std::string_view text, std::size_t limit) const;

 private:
  base::Secret key_;
  std::vector<std::string> hidden_;
};

// The first limit characters of text (code points; a byte that is not valid UTF-8 counts as one).
std::string Cut(std::string_view text, std::size_t limit);

// A tag or extra key that may name a secret; such entries are dropped with their value.
bool SensitiveKey(std::string_view key);

// Replaces every occurrence of name that is not joined to a letter, digit, "_" or "-" on either
// side. Occurrences that share a separator ("a a") are both hidden.
std::string HideName(std::string_view text, std::string_view name, std::string_view placeholder);

}  // namespace velmora::errreport
