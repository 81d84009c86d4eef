#include "internal/svcswitch/switch.h"

#include <utility>

namespace velmora::svcswitch {
namespace {

base::Result<void> Joined(std::vector<base::Error> errors) {
  if (errors.empty()) return {};
  return base::Fail(base::Error::Join(std::move(errors)));
}

// err, then what the put-back (or the disabling) met, when it met anything.
base::Error With(const base::Error& err, const base::Result<void>& after) {
  if (after) return err;
  return base::Error::Join({err, after.error()});
}

}  // namespace

base::Error SecurityError(const base::Error& err) {
  return base::Error::WithPayload(err.Message(), securityError{}, {err});
}

bool IsSecurityError(const base::Error& err) { return base::As<securityError>(err) != nullptr; }

base::Result<Switch> Switch::New(Manager& m, std::vector<Target> targets,
                                 const std::set<std::string>& present, ProgramCheck check) {
  Switch sw(m, std::move(targets), std::move(check));
  for (const Target& t : sw.targets_) {
    Info before;
    if (present.contains(t.Name)) {
      auto info = m.Info(t.Name);
      if (!info) return base::Fail("read the service {}: {}", t.Name, info.error());
      before = {.Exists = true, .Running = info->Running, .Program = info->Program};
    }
    sw.before_[t.Name] = std::move(before);
  }
  return sw;
}

Switch Switch::Rebuilt(Manager& m, std::vector<Target> targets, std::map<std::string, Info> before,
                       ProgramCheck check) {
  Switch sw(m, std::move(targets), std::move(check));
  sw.before_ = std::move(before);
  for (const Target& t : sw.targets_) sw.before_.try_emplace(t.Name);
  sw.cut_ = true;
  return sw;
}

void Switch::SetStart(std::string_view name, bool start) {
  for (Target& t : targets_) {
    if (t.Name == name) t.Start = start;
  }
}

base::Result<void> Switch::Stop() {
  for (const Target& t : targets_) {
    if (!before_.at(t.Name).Exists) continue;
    // Marked first: a stop that failed half-way is put back too.
    stopped_.insert(t.Name);
    if (auto stopped = m_->Stop(t.Name); !stopped) {
      const base::Error err = base::Errorf("stop {}: {}", t.Name, stopped.error());
      return base::Fail(With(err, Restore()));
    }
  }
  return {};
}

base::Result<void> Switch::Cut() {
  cut_ = true;
  for (const Target& t : targets_) {
    if (!t.Exe.empty()) {
      if (auto ok = m_->Register(t.Name, t.Exe); !ok) {
        return base::Fail(fail(base::Errorf("register {}: {}", t.Name, ok.error())));
      }
    } else if (before_.at(t.Name).Exists) {
      if (auto ok = m_->Remove(t.Name); !ok) {
        return base::Fail(fail(base::Errorf("remove {}: {}", t.Name, ok.error())));
      }
    }
  }
  for (const Target& t : targets_) {
    if (t.Exe.empty() || !t.Start) continue;
    if (auto ok = m_->Start(t.Name); !ok) {
      return base::Fail(fail(base::Errorf("start {}: {}", t.Name, ok.error())));
    }
  }
  return {};
}

base::Error Switch::fail(const base::Error& err) {
  if (IsSecurityError(err)) return With(err, Disable());
  return With(err, Restore());
}

base::Result<void> Switch::Restore() {
  std::vector<base::Error> errors;
  for (const Target& t : targets_) {
    if (!cut_ && !stopped_.contains(t.Name)) continue;
    const auto stopped = m_->Stop(t.Name);
    const Info& before = before_.at(t.Name);
    if (before.Exists) {
      if (cut_) {
        // The previous program runs as the system account again: it is judged like a new one.
        base::Result<void> pointed = check_ ? check_(before.Program) : base::Result<void>{};
        if (pointed) pointed = m_->Register(t.Name, before.Program);
        if (!pointed) {
          errors.push_back(
              base::Errorf("point {} back at {}: {}", t.Name, before.Program, pointed.error()));
          continue;
        }
      }
      if (before.Running) {
        if (auto started = startAgain(t.Name); !started) {
          errors.push_back(base::Errorf("start {} again: {}", t.Name, started.error()));
        }
      } else if (!stopped) {
        errors.push_back(base::Errorf("stop {}: {}", t.Name, stopped.error()));
      }
    } else if (cut_) {
      if (auto removed = m_->Remove(t.Name); !removed) {
        errors.push_back(base::Errorf("remove {}: {}", t.Name, removed.error()));
      }
    }
  }
  return Joined(std::move(errors));
}

base::Result<void> Switch::startAgain(const std::string& name) {
  base::Result<void> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = m_->Start(name);
    if (last) return last;
    (void)m_->Stop(name);
  }
  return last;
}

base::Result<void> Switch::Disable() {
  std::vector<base::Error> errors;
  for (const Target& t : targets_) {
    if (auto stopped = m_->Stop(t.Name); !stopped) {
      errors.push_back(base::Errorf("stop {}: {}", t.Name, stopped.error()));
    }
    if (auto disabled = m_->Disable(t.Name); !disabled) {
      errors.push_back(base::Errorf("disable {}: {}", t.Name, disabled.error()));
    }
  }
  return Joined(std::move(errors));
}

std::vector<std::string> Switch::PreviousPrograms() const {
  std::vector<std::string> programs;
  for (const Target& t : targets_) {
    const Info& before = before_.at(t.Name);
    if (before.Exists && !before.Program.empty()) programs.push_back(before.Program);
  }
  return programs;
}

}  // namespace velmora::svcswitch
