#include "internal/store/key.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/sign/errors.h"

namespace velmora::store {

base::Result<base::Secret> LoadKey(const Layout& layout) {
  const std::string path = layout.Path(kKeyFile.name);
  auto read = layout.readPrivate(path, kKeyFile.limit, kKeyFile.secret);
  if (!read) return base::Fail(read.error());
  if (!*read) return base::Fail(ErrNoKey);
  std::string_view text = (*read)->View();
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto seed = sign::DecodeCanonical(text, sign::kSeedSize);
  if (!seed) {
    return base::Fail(
        "{} is damaged and cannot be used. Delete it with: {}, then link the "
        "computer again",
        path, RemoveCmd(path));
  }
  return std::move(*seed);
}

base::Result<std::string> CreateKey(const Layout& layout) {
  return CreateKey(layout, sign::SystemRandom);
}

base::Result<std::string> CreateKey(const Layout& layout, const sign::RandomSource& source) {
  if (auto ok = layout.Check(); !ok) return base::Fail(ok.error());
  auto seed = sign::NewSeed(source);
  if (!seed) return base::Fail(seed.error());
  return SaveKey(layout, *seed);
}

base::Result<std::string> SaveKey(const Layout& layout, const base::Secret& seed) {
  if (auto ok = layout.Check(); !ok) return base::Fail(ok.error());
  auto public_key = sign::PublicKeyFromSeed(seed.Bytes());
  if (!public_key) return base::Fail(public_key.error());
  auto fingerprint = sign::Fingerprint(*public_key);
  if (!fingerprint) return base::Fail(fingerprint.error());

  std::string encoded = base::EncodeBase64URL(seed.Bytes());
  std::string line(encoded.size() + 1, '\n');
  std::copy(encoded.begin(), encoded.end(), line.begin());
  base::Wipe(encoded);
  const base::Secret text = base::Secret::Take(line);
  auto written = layout.writeAtomic(layout.Path(kKeyFile.name), text.Bytes(), true, kKeyFile.secret);
  if (!written) {
    if (base::Is(written.error(), ErrHasKey)) return base::Fail(ErrHasKey);
    return base::Fail("write the key: {}", written.error());
  }
  return std::move(*fingerprint);
}

base::Result<void> DeleteKey(const Layout& layout) { return layout.Remove(kKeyFile); }

}  // namespace velmora::store
