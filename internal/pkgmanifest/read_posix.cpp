// The manifest's reads on Linux: lstat and O_NOFOLLOW keep a link from standing in for a file
// of the package, and the opened descriptor is judged again.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/encoding.h"
#include "internal/base/fd_posix.h"
#include "internal/pkgmanifest/manifest.h"
#include "internal/pkgmanifest/read.h"

namespace velmora::pkgmanifest {
namespace {

base::Error OSError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool Regular(const struct stat& st) { return S_ISREG(st.st_mode); }

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return base::Fail(OSError("open", path, errno));
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OSError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

base::Result<std::string> sumFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail("missing: {}", OSError("lstat", path, errno));
  }
  if (!Regular(st)) return base::Fail(base::Error("is not a regular file"));
  // The name may have been swapped for a link or a pipe since: what opens is judged again.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ELOOP) return base::Fail(base::Error("is not a regular file"));
    return base::Fail(OSError("open", path, errno));
  }
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(OSError("stat", path, errno));
  if (!Regular(st)) return base::Fail(base::Error("is not a regular file"));

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Error("SHA-256 is not available"));
  }
  std::array<unsigned char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OSError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != 32) {
    return base::Fail(base::Error("SHA-256 failed"));
  }
  return base::EncodeHex(std::span(digest).first(size));
}

}  // namespace velmora::pkgmanifest
