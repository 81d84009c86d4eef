// For tests: a state folder of its own under a fresh temporary root, removed afterwards, and
// helpers that plant files, links and foreign owners in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/store/layout.h"

namespace velmora::store::testing {

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-store-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    layout_.Dir = root_ + "/velmora-connect";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void MakeFolder() {
    const auto made = layout_.CreatePrivateDir();
    ASSERT_TRUE(made) << made.error().Message();
  }

  // A file written as given, then handed to uid and given mode through its descriptor.
  static void Plant(const std::string& path, std::string_view content, mode_t mode = 0600,
                    uid_t uid = 0) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchown(fd, uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The names in the folder that a write left behind.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(layout_.Dir)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) {
        found.push_back(e.path().filename().string());
      }
    }
    return found;
  }

  std::string root_;
  Layout layout_;
};

}  // namespace velmora::store::testing
