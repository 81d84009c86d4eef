// For tests: a service manager in memory that records each call and fails on request.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/svcswitch/switch.h"

namespace velmora::svcswitch::testing {

struct FakeService {
  bool running = false;
  std::string program{};
  bool disabled = false;
  friend bool operator==(const FakeService&, const FakeService&) = default;
};

class FakeManager : public Manager {
 public:
  std::map<std::string, FakeService> services;
  // "Stop velmora-connect", "Register velmora-connect /p/x.exe", ... in call order.
  std::vector<std::string> calls;

  // The next calls of op on name fail with err, once for each time queued.
  void FailNext(const std::string& op, const std::string& name, base::Error err, int times = 1) {
    for (int i = 0; i < times; ++i) failures_[op + " " + name].push_back(err);
  }

  base::Result<void> Disable(const std::string& name) override {
    if (auto err = Call("Disable", name)) return base::Fail(*err);
    if (auto it = services.find(name); it != services.end()) it->second.disabled = true;
    return {};
  }
  base::Result<svcswitch::Info> Info(const std::string& name) override {
    if (auto err = Call("Info", name)) return base::Fail(*err);
    const auto it = services.find(name);
    if (it == services.end()) return base::Fail("open {}: the service does not exist", name);
    return svcswitch::Info{
        .Exists = true, .Running = it->second.running, .Program = it->second.program};
  }
  base::Result<void> Register(const std::string& name, const std::string& program) override {
    if (auto err = Call("Register", name, program)) return base::Fail(*err);
    FakeService& s = services[name];
    s.program = program;
    s.disabled = false;
    return {};
  }
  base::Result<void> Remove(const std::string& name) override {
    if (auto err = Call("Remove", name)) return base::Fail(*err);
    services.erase(name);
    return {};
  }
  base::Result<void> Start(const std::string& name) override {
    if (auto err = Call("Start", name)) return base::Fail(*err);
    const auto it = services.find(name);
    if (it == services.end()) return base::Fail("open {}: the service does not exist", name);
    it->second.running = true;
    return {};
  }
  base::Result<void> Stop(const std::string& name) override {
    if (auto err = Call("Stop", name)) return base::Fail(*err);
    if (auto it = services.find(name); it != services.end()) it->second.running = false;
    return {};
  }

 private:
  std::optional<base::Error> Call(const std::string& op, const std::string& name,
                                  const std::string& arg = "") {
    calls.push_back(op + " " + name + (arg.empty() ? "" : " " + arg));
    auto it = failures_.find(op + " " + name);
    if (it == failures_.end() || it->second.empty()) return std::nullopt;
    base::Error err = it->second.front();
    it->second.pop_front();
    return err;
  }

  std::map<std::string, std::deque<base::Error>> failures_;
};

}  // namespace velmora::svcswitch::testing
