// The Linux side of the service control: elevation is root, Program Files is /opt, the running
// program is /proc/self/exe.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/service/control.h"
#include "internal/service/programs.h"

namespace velmora::service {

bool Elevated() { return ::geteuid() == 0; }

std::string InstallDir() { return "/opt/velmora-connect"; }

std::string programDir() {
  std::error_code ec;
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || own.empty()) return InstallDir();
  return own.parent_path().string();
}

bool launcherPresent(const std::string& folder) {
  for (std::string_view program : {kLauncherProgram, kHelperProgram}) {
    struct stat st {};
    const std::string path = (std::filesystem::path(folder) / program).string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

}  // namespace velmora::service
