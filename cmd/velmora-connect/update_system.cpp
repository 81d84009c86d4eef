// The transaction's view of this computer: the service control functions, and the service
// manager as the switch's Manager.
#include <memory>

#include "cmd/velmora-connect/recover.h"
#include "cmd/velmora-connect/update.h"
#include "internal/service/control.h"

namespace velmora::connect {
namespace {

// A failed security check of the service layer is the switch's securityError.
base::Error Marked(const base::Error& err) {
  return service::IsSecurityFailure(err) ? svcswitch::SecurityError(err) : err;
}

template <typename T>
base::Result<T> Marked(base::Result<T> result) {
  if (result) return result;
  return base::Fail(Marked(result.error()));
}

class winMgr final : public svcswitch::Manager {
 public:
  explicit winMgr(const service::Waits& waits) : mgr_(waits) {}

  base::Result<void> Disable(const std::string& name) override {
    return Marked(mgr_.Disable(name));
  }
  base::Result<svcswitch::Info> Info(const std::string& name) override {
    auto info = mgr_.Info(name);
    if (!info) return base::Fail(Marked(info.error()));
    return svcswitch::Info{.Exists = true, .Running = info->running, .Program = info->program};
  }
  base::Result<void> Register(const std::string& name, const std::string& program) override {
    return Marked(mgr_.Register(name, program));
  }
  base::Result<void> Remove(const std::string& name) override { return Marked(mgr_.Remove(name)); }
  base::Result<void> Start(const std::string& name) override { return Marked(mgr_.Start(name)); }
  base::Result<void> Stop(const std::string& name) override { return Marked(mgr_.Stop(name)); }

 private:
  service::WinMgr mgr_;
};

}  // namespace

updateSystem realUpdateSystem(const service::Waits& waits) {
  return {
      .elevated = service::Elevated,
      .installDir = service::InstallDir(),
      .programDir = service::programDir(),
      .snapshot = service::Snapshot,
      .checkNotWritable =
          [](const std::string& path) { return Marked(service::checkNotWritable(path)); },
      .manager = std::make_shared<winMgr>(waits),
  };
}

int recoverUpdate(Args args, app a) {
  return recoverWith(std::move(args), a, realUpdateSystem());
}

}  // namespace velmora::connect
