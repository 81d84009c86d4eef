#include "cmd/velmora-connect/install.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <ostream>
#include <thread>

#include "cmd/velmora-connect/options.h"
#include "internal/store/address.h"
#include "internal/store/fs.h"
#include "internal/store/link_change.h"
#include "internal/store/secrets.h"
#include "internal/store/summary.h"
#include "internal/svcswitch/switch.h"

namespace velmora::connect {
namespace {

constexpr std::string_view kRunAsAdmin =
    "Open a terminal as administrator and run: velmora-connect ";

constexpr std::string_view kUsage =
    "usage: velmora-connect install [--server https://your.server] [--tightvnc-msi PATH]\n"
    "(in a terminal opened as administrator; the installer runs this)\n"
    "\n"
    "Installs the connector service and sets up the bundled screen server (TightVNC) on\n"
    "127.0.0.1:5900 with a random password. --server sets the server this computer will link to\n"
    "(default: the one already set, or the build's).\n";

std::string SecurityFailed(const base::Error& err) {
  return fmt::format(
      "a security check failed: {}. The connector and the screen launcher are stopped and "
      "disabled, and are not started. Fix the cause, then install again. If a service could not "
      "be disabled (above), disable it by hand (sc.exe config <name> start= disabled) and do not "
      "start it.",
      err.Message());
}

// One probe of the screen address, bounded by deadline as well as the probe's own limit.
screen::Kind ProbeOnce(std::chrono::steady_clock::time_point deadline) {
  boost::asio::io_context io;
  const base::Context ctx = base::Context::Background(io.get_executor()).WithDeadline(deadline);
  screen::Kind answer = screen::Kind::None;
  // The context's deadline timer keeps the io_context busy: the run ends with the probe.
  boost::asio::co_spawn(io, screen::Probe(ctx, std::string(kScreenAddress)),
                        [&](const std::exception_ptr& fault, screen::Kind kind) {
                          if (!fault) answer = kind;
                          io.stop();
                        });
  io.run();
  return answer;
}

// Whether the settings record a product code; a key that cannot be read records none.
bool ProductRecorded(const tightvnc::Platform& platform) {
  const auto key = platform.registry.Open(tightvnc::kSettingsKey, winreg::Access::kRead);
  if (!key) return false;
  const auto value = key->Get(tightvnc::kProductCodeName);
  return value && *value && !(*value)->AsString().value_or("").empty();
}

// One install: its working values and the steps inside the transaction.
class installRun {
 public:
  installRun(const app& a, const installSystem& sys, std::string chosen, std::string msi)
      : a_(a), sys_(sys), chosen_(std::move(chosen)), msi_(std::move(msi)) {}

  // The steps inside the transaction, then the exit step: a fault becomes a failure, a failure
  // that is no security outcome is undone, and the lock goes.
  int Run(std::unique_ptr<Update> update) {
    update_ = std::move(update);
    int code = 2;
    try {
      code = Transaction();
    } catch (const std::exception& fault) {
      failure_ = fmt::format("the install stopped unexpectedly: {}", fault.what());
      code = 2;
    } catch (...) {
      failure_ = "the install stopped unexpectedly: an unknown fault";
      code = 2;
    }
    if (code != 0 && !secure_) Undone();
    update_->Close();
    return code;
  }

 private:
  void Say(std::string_view text) const { *a_.out << text << "\n" << std::flush; }
  void Error(std::string_view text) const { *a_.errOut << "error: " << text << "\n" << std::flush; }

  int Fail(std::string text) {
    failure_ = std::move(text);
    return 2;
  }

  int disableSecure(const base::Error& err) {
    secure_ = true;
    base::Error shown = err;
    if (auto disabled = update_->Disable(); !disabled) {
      shown = base::Error::Join({err, disabled.error()});
    }
    Error(SecurityFailed(shown));
    return 2;
  }

  // The exit step's undo and its one message.
  void Undone() {
    const auto undone = update_->Undo();
    if (!undone && base::Is(undone.error(), ErrJournalKept)) {
      Error(fmt::format(
          "{}. The update was undone: the previous version runs again. Its journal could not be "
          "removed ({}); run: velmora-connect recover (as administrator).",
          failure_, undone.error().Message()));
    } else if (!undone) {
      Error(fmt::format(
          "{}. The services could not all be put back: {}. The update journal stays; run: "
          "velmora-connect recover (as administrator).",
          failure_, undone.error().Message()));
    } else {
      Error(fmt::format("{}. The update was undone: the previous version runs again.{}", failure_,
                        serverNote_));
    }
  }

  int Transaction() {
    // Stop.
    if (auto stopped = update_->Stop(); !stopped) {
      if (svcswitch::IsSecurityError(stopped.error())) {
        secure_ = true;
        Error(SecurityFailed(stopped.error()));
        return 2;
      }
      return Fail(fmt::format("the services could not be stopped, so the update was not made: {}",
                              stopped.error().Message()));
    }

    // The server: an update never changes the server of a computer that has a key.
    const store::State summary = store::Inspect(a_.layout, a_.def);
    std::string reported;
    if (store::fs::Lstat(a_.layout.Path(store::kKeyFile.name))) {
      if (chosen_ != summary.Server) {
        Say(
            fmt::format("The server stays {}: an update does not change it. To change it, use: "
                        "velmora-connect server",
                        summary.Server));
      }
      reported = summary.Server;
    } else {
      const auto change = store::SetServer(a_.layout, chosen_, a_.stopService, a_.def);
      if (!change) return Fail(change.error().Message());
      if (change->changed) {
        serverNote_ = fmt::format(
            " The server setting stays {} (this computer has no key, so nothing is lost).",
            change->server);
        if (change->had_key) {
          Say(fmt::format("The server changed to {}. The key made for the old server was deleted.",
                          change->server));
        }
      }
      reported = change->server;
    }

    // The screen server: password and settings, the package, then it must be ours and there.
    if (auto ok = tightvnc::ensureScreen(a_.layout, false, sys_.vnc); !ok) {
      return Fail(fmt::format("the screen server could not be set up: {}", ok.error().Message()));
    }
    const auto record = [&]() -> bool {
      if (auto ok = tightvnc::RecordProduct(sys_.vnc); !ok) {
        Fail(fmt::format(
            "the screen server was installed but could not be recorded as velmora's: {}",
            ok.error().Message()));
        return false;
      }
      return true;
    };
    if (!msi_.empty()) {
      Say("Installing the screen server (TightVNC) ...");
      if (auto ok = tightvnc::InstallMSI(msi_, sys_.vnc); !ok) return Fail(ok.error().Message());
      if (!record()) return 2;
    } else if (tightvnc::Inspect(sys_.vnc).package_installed && !ProductRecorded(sys_.vnc)) {
      // A run killed between the package and its record left the marker alone: the package is
      // the one that run installed, so it is recorded now.
      if (!record()) return 2;
    }
    if (!tightvnc::Inspect(sys_.vnc).connectors) {
      return Fail(
          "the screen server (TightVNC) on this computer is not the one velmora installed; "
          "uninstall TightVNC (Settings, Apps), then run the installer again.");
    }
    if (!tightvnc::ServiceRunning().exists) {
      return Fail(
          "the screen server (TightVNC) is not installed: run the velmora installer again.");
    }
    if (auto ok = tightvnc::Restart(sys_.vnc); !ok) {
      return Fail(fmt::format("the screen server did not start: {}", ok.error().Message()));
    }

    // The cut: the connector starts only on a linked computer.
    update_->SetLinked(store::Inspect(a_.layout, a_.def).Linked);
    if (auto cut = update_->Cut(); !cut) {
      if (svcswitch::IsSecurityError(cut.error())) return disableSecure(cut.error());
      return Fail(fmt::format("the switch failed: {}", cut.error().Message()));
    }

    // The proof: the screen server answers, on the loopback address only, with our settings.
    const auto deadline = std::chrono::steady_clock::now() + sys_.screenWait;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      answered = ProbeOnce(deadline) == screen::Kind::Vnc;
      if (!answered) std::this_thread::sleep_for(sys_.probePause);
    }
    if (!answered) {
      return Fail(
          fmt::format("the screen server does not answer on {}. Run: velmora-connect diagnose (as "
                      "administrator)",
                      kScreenAddress));
    }
    const auto listeners = sys_.listeners(kScreenPort);
    if (!listeners) {
      return Fail(fmt::format(
          "the list of listening ports could not be read ({}): it is not known whether the "
          "screen port is open to the network",
          listeners.error().Message()));
    }
    if (!screen::Exposed(*listeners).empty()) {
      return disableSecure(svcswitch::SecurityError(
          base::Error("the screen port is open to the network; this must not happen. Uninstall the "
                      "connector and report it")));
    }
    const auto password = store::LoadScreenPassword(a_.layout);
    if (!password) return Fail(password.error().Message());
    if (const auto problems = tightvnc::CheckKey(password->View(), sys_.vnc); !problems.empty()) {
      return disableSecure(svcswitch::SecurityError(base::Error(fmt::format(
          "the screen server's settings are not right: {}", fmt::join(problems, "; ")))));
    }

    if (auto ok = update_->Commit(); !ok) {
      return Fail(fmt::format("the update could not be made final: {}", ok.error().Message()));
    }
    for (const base::Error& warning : update_->Finish()) {
      Say(fmt::format("warning: {} (it is removed after a later update)", warning.Message()));
    }

    Say(fmt::format("The screen server answers on {} only, with its own random password.",
                    kScreenAddress));
    Say(fmt::format("Server: {}", reported));
    if (!store::Inspect(a_.layout, a_.def).Linked) {
      Say("Next: get a code in the panel (Add my computer), then use the Start menu entry "
          "\"velmora: link this computer\".");
    }
    return 0;
  }

  const app& a_;
  const installSystem& sys_;
  const std::string chosen_;
  const std::string msi_;
  std::unique_ptr<Update> update_;
  std::string failure_;
  std::string serverNote_;
  bool secure_ = false;
};

}  // namespace

std::string_view installUsage() { return kUsage; }

installSystem realInstallSystem() { return {.update = realUpdateSystem()}; }

int install(Args args, app a) { return install(std::move(args), a, realInstallSystem()); }

int install(Args args, const app& a, const installSystem& sys) {
  const auto error = [&](std::string_view text) {
    *a.errOut << "error: " << text << "\n" << std::flush;
  };

  std::string server;
  std::string msi;
  Options options("install");
  options.Text("server", &server, "the server to link to");
  options.Text("tightvnc-msi", &msi, "the TightVNC package to install");
  if (options.Parse(args, *a.errOut) != Options::Outcome::kParsed || !options.Rest().empty()) {
    *a.errOut << kUsage << std::flush;
    return 2;
  }
  if (!a.isRoot) {
    error(fmt::format("installing needs administrator rights. {}install", kRunAsAdmin));
    return 1;
  }

  if (auto recovered = Recover(*a.out, sys.update); !recovered) {
    if (base::Is(recovered.error(), ErrUndoIncomplete)) {
      error(fmt::format(
          "an earlier update could not be put back completely ({}). This install changed no "
          "service. Check the services (sc.exe query velmora-connect), then run: velmora-connect "
          "recover",
          recovered.error().Message()));
    } else {
      error(fmt::format("this install cannot start: {}. This install changed no service.",
                        recovered.error().Message()));
    }
    return 2;
  }
  *a.out << std::flush;

  const tightvnc::Inspection found = tightvnc::Inspect(sys.vnc);
  if (found.service_exists || found.key_exists || found.package_installed) {
    if (!found.connectors) {
      error(
          "TightVNC is already installed on this computer and was not installed by velmora. The "
          "connector brings its own and will not change yours. Uninstall TightVNC (Settings, "
          "Apps), then run the installer again.");
      return 1;
    }
  } else {
    const auto listeners = sys.listeners(kScreenPort);
    if (!listeners) {
      error(
          fmt::format("the list of listening ports could not be read ({}); run the installer "
                      "again",
                      listeners.error().Message()));
      return 1;
    }
    if (!listeners->empty()) {
      error(fmt::format(
          "another program already listens on port {} (the screen port). Stop or uninstall it "
          "(another VNC server?), then run the installer again.",
          kScreenPort));
      return 1;
    }
  }

  if (auto made = a.layout.CreatePrivateDir(); !made) {
    error(made.error().Message());
    return 1;
  }
  const store::State summary = store::Inspect(a.layout, a.def);
  if (!summary.Problem.empty()) {
    error(summary.Problem);
    return 1;
  }

  std::string chosen = summary.Server;
  if (options.Given("server")) {
    const auto normal = store::NormalizeServer(server);
    if (!normal) {
      error(normal.error().Message());
      return 2;
    }
    chosen = *normal;
  }
  if (chosen.empty()) {
    error("this build has no default server. Give one: --server https://your.server");
    return 2;
  }

  auto update = Update::Begin(sys.update);
  if (!update) {
    error(update.error().Message());
    return 1;
  }
  return installRun(a, sys, std::move(chosen), std::move(msi)).Run(std::move(*update));
}

}  // namespace velmora::connect
