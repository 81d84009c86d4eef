// What tests record on the io thread and wait for on their own: any items, and log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"

namespace velmora::testkit {

using namespace std::chrono_literals;

// Waits on the test's thread for things the io thread records.
template <typename T>
class Recorder {
 public:
  void Add(T item) {
    {
      const std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // True once some recorded item matches.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_) {
        if (pred(item)) return true;
      }
      return false;
    });
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() const {
    const std::lock_guard lock(mu_);
    return items_;
  }
  void Clear() {
    const std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Collects log records (message and attributes as text) for assertions.
class LogSink final : public log::Handler {
 public:
  struct Line {
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string Attr(std::string_view key) const {
      for (const auto& [k, v] : attrs) {
        if (k == key) return v;
      }
      return {};
    }
  };
  explicit LogSink(std::shared_ptr<Recorder<Line>> lines,
                   std::vector<std::pair<std::string, std::string>> base = {})
      : lines_(std::move(lines)), base_(std::move(base)) {}
  bool Enabled(log::Level) const override { return true; }
  base::Result<void> Handle(const log::Record& record) const override {
    Line line{record.message, base_};
    for (const auto& attr : record.attrs) line.attrs.emplace_back(attr.key, attr.value.Text());
    if (std::getenv("VELMORA_TEST_LOG") != nullptr) {
      std::string text = line.message;
      for (const auto& [k, v] : line.attrs) text += " " + k + "=" + v;
      std::fprintf(stderr, "log: %s\n", text.c_str());
    }
    lines_->Add(std::move(line));
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override {
    auto more = base_;
    for (const auto& attr : attrs) more.emplace_back(attr.key, attr.value.Text());
    return std::make_shared<LogSink>(lines_, std::move(more));
  }

 private:
  std::shared_ptr<Recorder<Line>> lines_;
  std::vector<std::pair<std::string, std::string>> base_;
};

}  // namespace velmora::testkit
