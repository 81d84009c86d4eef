// Shared fixtures of the launcher's tests: a console to inject, a log that keeps its records,
// and a scripted program standing in for the screen helper.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/winsession/console.h"

namespace velmora::screenlauncher::testing {

class FakeConsole final : public winsession::ConsoleSource {
 public:
  std::uint32_t Console() const override {
    const std::lock_guard lock(mu);
    return session;
  }
  winsession::Account User(std::uint32_t id) const override {
    const std::lock_guard lock(mu);
    return id == session ? winsession::Account{.domain = {}, .user = user} : winsession::Account{};
  }
  winsession::Account SignInAccount(std::uint32_t id) const override {
    const std::lock_guard lock(mu);
    return id == session ? winsession::Account{.domain = {}, .user = greeter}
                         : winsession::Account{};
  }
  base::Result<std::string> LookupAccount(std::string_view) const override {
    return base::Fail(base::Error("not asked here"));
  }
  std::string Display(std::uint32_t) const override { return ":9"; }

  // A user's session, or with an empty user a greeter's run by greeter_account.
  void Set(std::uint32_t new_session, std::string new_user, std::string greeter_account = {}) {
    const std::lock_guard lock(mu);
    session = new_session;
    user = std::move(new_user);
    greeter = std::move(greeter_account);
  }

  mutable std::mutex mu;
  std::uint32_t session = 7;
  std::string user = "nobody";
  std::string greeter;
};

// Keeps every record: message and attributes as text.
class MemoryLog final : public log::Handler, public std::enable_shared_from_this<MemoryLog> {
 public:
  struct Line {
    log::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };
  bool Enabled(log::Level) const override { return true; }
  base::Result<void> Handle(const log::Record& record) const override {
    Line line{record.level, record.message, {}};
    for (const log::Attr& attr : record.attrs) line.attrs[attr.key] = attr.value.Text();
    const std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr>) const override {
    return shared_from_this();
  }
  std::vector<Line> Lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Line> With(std::string_view msg) const {
    std::vector<Line> out;
    for (Line& line : Lines()) {
      if (line.msg == msg) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

// A folder with a program that stands in for the screen helper. It prints who it runs as and
// what it was given, then does what the file "mode" beside it says: "exit N", "lines N" (then
// waits), "away" (starts a process in a session of its own, says its id, then waits), "long" (a
// line of 70000 bytes, more lines, then exit 0) or, by default, waits.
class ScriptedHelper {
 public:
  ScriptedHelper() {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-helper-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(Path()) << R"(#!/bin/sh
printf '%s\n' "uid=$(id -u) gid=$(id -g) caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/$$/status) args=$* cwd=$(pwd) display=$DISPLAY home=$HOME"
mode=$(cat ./mode 2>/dev/null)
case "$mode" in
  exit*) exit ${mode#exit } ;;
  lines*) i=1; while [ $i -le ${mode#lines } ]; do echo "line $i"; i=$((i+1)); done ;;
  away) setsid sleep 600 & echo "away=$!" ;;
  long) head -c 70000 /dev/zero | tr '\0' x; echo; i=0; while [ $i -lt 2000 ]; do echo "after $i"; i=$((i+1)); done; exit 0 ;;
esac
exec sleep 600
)";
    ::chmod(Path().c_str(), 0755);
  }
  ~ScriptedHelper() { std::filesystem::remove_all(dir_); }

  std::string Path() const { return (dir_ / "velmora-screen").string(); }
  std::string Dir() const { return dir_.string(); }
  void Mode(const std::string& mode) const {
    std::ofstream(dir_ / "mode") << mode;
    ::chmod((dir_ / "mode").c_str(), 0644);
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
};

inline const std::string kPipe = R"(\\.\pipe\velmora-helper-abcdefghijklmnopqrstuv)";

// Runs the io_context until done() holds or the time is up.
template <typename Done>
bool RunUntil(boost::asio::io_context& io, Done done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmora::screenlauncher::testing
