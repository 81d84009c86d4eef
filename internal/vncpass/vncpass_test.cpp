#include "internal/vncpass/vncpass.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/testkit/spawn_args.h"

namespace velmora::vncpass {
namespace {

namespace fs = std::filesystem;

// What x11vnc stores for the password, or none when it could not be run.
std::optional<std::vector<std::uint8_t>> Stored(const std::string& password) {
  const fs::path file =
      fs::temp_directory_path() / ("vncpass-" + std::to_string(::getpid()) + ".passwd");
  fs::remove(file);
  testkit::SpawnArgs args({"/usr/bin/x11vnc", "-storepasswd", password, file.string()});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args.Path(), &actions, nullptr, args.Argv(), args.Env());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  fs::remove(file);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return bytes;
}

TEST(Obfuscate, StoresWhatX11vncStores) {
  ASSERT_TRUE(fs::exists("/usr/bin/x11vnc")) << "x11vnc is not installed (scripts/bootstrap installs it)";
  for (const std::string password :
       {"a", "secret", "12345678", "Vm9pass!", " blank", "~}|{`_^]", "A B C", "zZ09 !\"#"}) {
    const auto want = Stored(password);
    ASSERT_TRUE(want) << "x11vnc -storepasswd failed for " << password;
    const auto got = Obfuscate(password);
    ASSERT_TRUE(got) << password;
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *want) << password;
  }
}

TEST(Obfuscate, RefusesPasswordsTheFormatCannotHold) {
  struct Case {
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {"", "a VNC password has 1 to 8 characters"},
      {"123456789", "a VNC password has 1 to 8 characters"},
      {"with\ttab", "a VNC password uses printable ASCII only"},
      {"caf\xc3\xa9", "a VNC password uses printable ASCII only"},
      {std::string("a\0b", 3), "a VNC password uses printable ASCII only"},
      {"\x7f", "a VNC password uses printable ASCII only"},
  };
  for (const Case& c : cases) {
    const auto got = Obfuscate(c.password);
    ASSERT_FALSE(got) << c.password;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Padding with zeros: a short password is not the same as one padded otherwise.
  EXPECT_NE(*Obfuscate("abc"), *Obfuscate("abc     "));
}

// A source that hands out the given bytes in turn, 16 at a time, then fails.
RandomSource Scripted(std::vector<std::uint8_t> bytes, int* reads) {
  return [bytes = std::move(bytes), reads,
          at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> base::Result<void> {
    ++*reads;
    if (at >= bytes.size()) return base::Fail("the source ran dry");
    for (auto& b : out) b = at < bytes.size() ? bytes[at++] : 255;
    return {};
  };
}

// The vector from the openssl command line: DES-EDE3 under the password's bytes, each one's bits
// reversed, three times. Only the first 8 characters count; a shorter password is zero-padded.
TEST(Answer, EnciphersTheChallengeUnderThePassword) {
  const std::string_view text = "0123456789abcdef";
  std::array<std::uint8_t, 16> challenge{};
  std::copy(text.begin(), text.end(), challenge.begin());
  const auto hex = [](const std::array<std::uint8_t, 16>& bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
  };
  const auto answer = Answer(challenge, "secret12");
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(*answer), "5f15f4f0e1684cdc260ea962ab82fa3b");
  EXPECT_EQ(hex(Answer(challenge, "secret12 and more").value()), hex(*answer));
  EXPECT_NE(hex(Answer(challenge, "secret1").value()), hex(*answer));
}

TEST(New, MapsBytesBelow248EvenlyAndSkipsTheRest) {
  int reads = 0;
  // Two reads of nothing but skipped bytes, then the mapping's edges.
  std::vector<std::uint8_t> bytes(32, 0);
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(248 + i % 8);
  for (const int b : {0, 25, 26, 61, 62, 255, 100, 247, 248, 186}) {
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  const auto password = New(Scripted(bytes, &reads));
  ASSERT_TRUE(password);
  EXPECT_EQ(password->View(), "AZa9Am9A");
  EXPECT_EQ(reads, 3);

  const auto failed = New(Scripted({1, 2, 3}, &reads));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the source ran dry");
}

TEST(New, SystemPasswordsUseTheAlphabetOnly) {
  for (int i = 0; i < 200; ++i) {
    const auto password = New();
    ASSERT_TRUE(password);
    ASSERT_EQ(password->Size(), kLength);
    for (const char c : password->View()) ASSERT_NE(kAlphabet.find(c), std::string_view::npos);
    EXPECT_TRUE(Obfuscate(password->View()));
  }
}

}  // namespace
}  // namespace velmora::vncpass
