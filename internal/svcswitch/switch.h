// The service switch: moves an ordered set of services from the programs they ran to those of a
// new version so that it can always be put back, and after a failed security check stops and
// disables them instead. It works only through Manager, which the service-control layer
// implements over the system's service manager.
//
// Everything runs on the caller's thread. The Manager passed to a Switch outlives it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::svcswitch {

// The two services of the system, in the order of every step.
inline constexpr std::string_view kLauncherService = "velmora-screen-launcher";
inline constexpr std::string_view kConnectorService = "velmora-connect";

// A service as it stood before the switch (absent: all false, no program).
struct Info {
  bool Exists = false;
  bool Running = false;
  std::string Program{};
  friend bool operator==(const Info&, const Info&) = default;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // It will not start at boot or on demand; a missing service is no error.
  virtual base::Result<void> Disable(const std::string& name) = 0;
  // Whether it runs now and the program its command line runs (Exists is always true); an
  // error when it cannot be opened or read.
  virtual base::Result<svcswitch::Info> Info(const std::string& name) = 0;
  // Exists afterwards and runs program with the system's service configuration.
  virtual base::Result<void> Register(const std::string& name, const std::string& program) = 0;
  // Stopped and deleted; a missing service is no error.
  virtual base::Result<void> Remove(const std::string& name) = 0;
  // Started and running, or an error.
  virtual base::Result<void> Start(const std::string& name) = 0;
  // Stopped (waited for); a missing service is no error.
  virtual base::Result<void> Stop(const std::string& name) = 0;
};

struct Target {
  std::string Name{};
  std::string Exe{};  // empty: the service must not exist after the cut
  bool Start = false;
};

// Marks a failed security check, which is never answered by putting the services back: the
// payload of an error whose text is the wrapped error's.
struct securityError {};
base::Error SecurityError(const base::Error& err);
// Whether a securityError is anywhere in err's chain.
bool IsSecurityError(const base::Error& err);

// Judges a previous program before a service runs it again as the system account; a refusal
// should be a SecurityError. None: no check.
using ProgramCheck = std::function<base::Result<void>(const std::string& program)>;

class Switch {
 public:
  // present: the target names whose services exist now.
  static base::Result<Switch> New(Manager& m, std::vector<Target> targets,
                                  const std::set<std::string>& present, ProgramCheck check = {});

  // Stops each service that existed; on a failure puts back what it stopped.
  base::Result<void> Stop();
  // Points each service at its new program (or removes it), then starts those marked.
  base::Result<void> Cut();
  // Puts every changed service back as it stood; goes on through all and joins the errors.
  base::Result<void> Restore();
  // Stops and disables every target; joins the errors.
  base::Result<void> Disable();
  // The program each service ran before, of those that existed and had one, in target order.
  std::vector<std::string> PreviousPrograms() const;

  const std::vector<Target>& Targets() const { return targets_; }
  void SetStart(std::string_view name, bool start);
  const Info& Before(const std::string& name) const { return before_.at(name); }

  // A switch over records read back from a journal: cut already begun.
  static Switch Rebuilt(Manager& m, std::vector<Target> targets, std::map<std::string, Info> before,
                        ProgramCheck check);

 private:
  Switch(Manager& m, std::vector<Target> targets, ProgramCheck check)
      : m_(&m), targets_(std::move(targets)), check_(std::move(check)) {}

  base::Error fail(const base::Error& err);
  base::Result<void> startAgain(const std::string& name);

  Manager* m_;
  std::vector<Target> targets_;
  ProgramCheck check_;
  std::map<std::string, Info> before_;
  std::set<std::string> stopped_;
  bool cut_ = false;
};

}  // namespace velmora::svcswitch
