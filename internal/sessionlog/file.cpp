#include "internal/sessionlog/file.h"

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

namespace velmora::sessionlog {

namespace {

std::string Join(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Equal to its own last path element on every platform, and not a folder's name.
bool IsBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

void WriteToStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string LogsDir(std::string_view state_dir) { return Join(state_dir, "logs"); }

base::Result<std::shared_ptr<File>> File::OpenNamed(std::string_view dir, std::string_view name) {
  return Open(dir, name, FileOptions{});
}

base::Result<std::shared_ptr<File>> File::Open(std::string_view dir, std::string_view name,
                                               FileOptions options) {
  if (!IsBareName(name)) return base::Fail(base::Error("a log file name has no directory part"));
  if (dir.empty()) return base::Fail(base::Error("no log directory"));
  if (options.limit < 1 || options.keep < 0) {
    return base::Fail("bad log file settings: limit {}, keep {}", options.limit, options.keep);
  }
  auto file = std::make_shared<File>(Key{}, Join(dir, name), std::move(options));
  if (auto opened = file->Reopen(); !opened) return base::Fail(opened.error());
  return file;
}

File::File(Key /*only Open*/, std::string path, FileOptions options)
    : path_(std::move(path)),
      limit_(options.limit),
      keep_(options.keep),
      warnings_(options.warnings ? std::move(options.warnings) : WarningSink(WriteToStderr)) {}

File::~File() { (void)Close(); }

base::Result<void> File::Reopen() {
  auto opened = os::OpenForAppend(path_);
  if (!opened) return base::Fail(opened.error());
  handle_ = std::move(opened->handle);
  size_ = opened->size;
  return {};
}

base::Result<void> File::Rotate() {
  (void)handle_.Close();
  for (int n = keep_; n >= 1; --n) {
    const std::string from = n == 1 ? path_ : path_ + "." + std::to_string(n - 1);
    auto moved = os::Rename(from, path_ + "." + std::to_string(n));
    if (!moved && !base::Is(moved.error(), os::ErrNotExist)) return moved;
  }
  if (keep_ == 0) {
    if (auto removed = os::Remove(path_); !removed) return removed;
  }
  // The full file is gone: when no new one can be made, the next write only makes it.
  size_ = 0;
  return Reopen();
}

base::Result<void> File::Write(std::string_view bytes) {
  const std::scoped_lock lock(mu_);
  if (closed_) return base::Fail(base::Error("the log file is closed"));
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (size_ > 0 && size_ + length > limit_) {
    if (auto rotated = Rotate(); !rotated) {
      if (!warned_) {
        warned_ = true;
        warnings_(fmt::format("session log: rotation failed, writing on in {}: {}\n", path_,
                              rotated.error().Message()));
      }
      if (!handle_.IsOpen()) {
        if (auto reopened = Reopen(); !reopened) {
          return base::Fail(base::Error::Join({rotated.error(), reopened.error()}));
        }
      }
    } else {
      warned_ = false;
    }
  } else if (!handle_.IsOpen()) {
    // An earlier rotation left no file open; try again before giving up on this record.
    if (auto reopened = Reopen(); !reopened) return reopened;
  }
  auto written = handle_.Append(bytes);
  size_ += written.count;
  return written.result;
}

base::Result<void> File::Close() {
  const std::scoped_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return handle_.Close();
}

}  // namespace velmora::sessionlog
