#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/async.h"
#include "internal/winacl/sid.h"
#include "internal/winpipe/pipe.h"

namespace velmora::winpipe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kNobody = 65534;

std::string PipeName() {
  static std::atomic<int> next{0};
  return fmt::format("\\\\.\\pipe\\velmora-test-{}-{}", ::getpid(), next++);
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ReadText(Conn& conn, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const auto n =
        conn.Read(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, size - got));
    if (!n) return "error: " + n.error().Message();
    got += *n;
  }
  return text;
}

// Runs body in a child process and gives its exit code (or 128 + the signal that ended it).
int RunChild(const std::function<int()>& body, pid_t* child_pid = nullptr,
             const std::function<void(pid_t)>& meanwhile = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (child_pid != nullptr) *child_pid = pid;
  if (meanwhile) meanwhile(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes on an account in a child; false when the system refused.
bool BecomeAccount(std::uint32_t uid, std::uint32_t gid, const std::vector<gid_t>& groups) {
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other accounts"

std::optional<gid_t> SystemGroup(const char* name) {
  const struct group* entry = ::getgrnam(name);
  if (entry == nullptr) return std::nullopt;
  return entry->gr_gid;
}

constexpr std::string_view kOpen = "D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-65534)";

TEST(Pipe, NameIsServedOnce) {
  const std::string name = PipeName();
  auto first = Listen(name, kOpen);
  ASSERT_TRUE(first) << first.error().Message();
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto second = Listen(upper, kOpen);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("already served"), std::string::npos);
  first->Close();
  EXPECT_TRUE(Listen(name, kOpen)) << "the name is free after Close";
}

bool WaitFor(int fd);

// The socket file of a pipe name.
std::filesystem::path FileOf(const std::string& name) {
  std::string file = name.substr(std::string_view("\\\\.\\pipe\\").size());
  for (char& ch : file) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::filesystem::path("/run/velmora-pipe") / file;
}

TEST(Pipe, OnlyRootMakesANameAndANameNotInUseGoes) {
  REQUIRE_ROOT();
  const std::string name = PipeName();
  EXPECT_EQ(RunChild([&] {
              if (!BecomeAccount(kNobody, kNobody, {})) return 2;
              return Listen(name, kOpen) ? 3 : 0;
            }),
            0)
      << "another account made a name";

  // Servers that ended without closing leave their names behind.
  const std::string left = PipeName();
  const std::string other = PipeName();
  for (const std::string& gone : {left, other}) {
    ASSERT_EQ(RunChild([&] {
                auto listener = Listen(gone, kOpen);
                if (!listener) return 2;
                ::_exit(0);  // without closing
              }),
              0);
    ASSERT_TRUE(std::filesystem::exists(FileOf(gone)));
  }
  auto again = Listen(left, kOpen);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(std::filesystem::exists(FileOf(other))) << "a name nobody serves was kept";
  std::thread dialer([&] { EXPECT_TRUE(Dial(left, Clock::now() + 5s)); });
  EXPECT_TRUE(again->Accept());
  dialer.join();
  again->Close();
  EXPECT_FALSE(std::filesystem::exists(FileOf(left)));
  EXPECT_FALSE(std::filesystem::exists(FileOf(left).string() + ".lock"));
}

TEST(Pipe, TheSocketFileGrantsWhatTheDescriptorGrants) {
  REQUIRE_ROOT();
  const auto daemon_group = SystemGroup("daemon");
  if (!daemon_group) GTEST_SKIP() << "no system group \"daemon\" to stand for a service";
  const std::string name = PipeName();
  auto listener = Listen(name, "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + winacl::ServiceSID("daemon") +
                                   ")(A;;0x12019b;;;S-1-22-1-65534)(A;;0x120089;;;S-1-22-1-4321)");
  ASSERT_TRUE(listener) << listener.error().Message();
  struct stat info {};
  ASSERT_EQ(::stat(FileOf(name).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_uid, 0U);
  EXPECT_EQ(info.st_mode & 0707, 0600U) << "the owner reads and writes, the others nothing";
  // The user and the service's group are entries of the file's access list; the user that may
  // only read is none.
  std::string acl(256, '\0');
  const ssize_t size =
      ::getxattr(FileOf(name).c_str(), "system.posix_acl_access", acl.data(), acl.size());
  ASSERT_GT(size, 0) << std::strerror(errno);
  acl.resize(static_cast<std::size_t>(size));
  const auto has = [&](char tag, std::uint32_t want) {
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
      std::uint32_t id = 0;
      std::memcpy(&id, acl.data() + at + 4, 4);
      if (acl[at] == tag && id == want && (acl[at + 2] & 06) == 06) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(0x02, kNobody));
  EXPECT_TRUE(has(0x08, *daemon_group));
  EXPECT_FALSE(has(0x02, 4321));
}

TEST(Pipe, AFloodOfRefusedClientsTakesNoPlaceFromTheOneAdmitted) {
  REQUIRE_ROOT();
  const std::string name = PipeName();
  // The helper pipe's kind: its server and the helper's account.
  auto listener = Listen(name, "D:P(A;;GA;;;SY)(A;;0x12019b;;;S-1-22-1-65534)");
  ASSERT_TRUE(listener);
  int flooding[2];
  int done[2];
  ASSERT_EQ(::pipe(flooding), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t flood = 0;
  const int code = RunChild(
      [&] {
        if (!BecomeAccount(4321, 4321, {})) return 2;
        // Connections that it never uses, every one it can make.
        std::vector<Conn> held;
        for (int i = 0; i < 64; ++i) {
          if (auto conn = Dial(name, Clock::now())) held.push_back(std::move(*conn));
        }
        const char byte = 1;
        if (::write(flooding[1], &byte, 1) != 1) return 3;
        char wait = 0;
        return ::read(done[0], &wait, 1) == 1 ? 0 : 4;
      },
      &flood,
      [&](pid_t) {
        ASSERT_TRUE(WaitFor(flooding[0]));
        // The helper tries once, as it does.
        pid_t helper = 0;
        const int helper_code = RunChild(
            [&] {
              if (!BecomeAccount(kNobody, kNobody, {})) return 2;
              auto conn = Dial(name, Clock::now());
              if (!conn) return 10;
              return conn->Write(Bytes("h")) ? 0 : 11;
            },
            &helper,
            [&](pid_t) {
              listener->SetDeadline(Clock::now() + 5s);
              auto conn = listener->Accept();
              ASSERT_TRUE(conn) << conn.error().Message();
              EXPECT_EQ(ReadText(*conn, 1), "h");
            });
        EXPECT_EQ(helper_code, 0) << "the helper found its pipe taken";
        const char byte = 1;
        ASSERT_EQ(::write(done[1], &byte, 1), 1);
      });
  EXPECT_EQ(code, 0);
  for (const int fd : {flooding[0], flooding[1], done[0], done[1]}) ::close(fd);
}

TEST(Pipe, ListenRefusesBadNamesAndDescriptors) {
  EXPECT_FALSE(Listen(PipeName(), "D:P(A;;GA;;;BA)"));
  EXPECT_FALSE(Listen(PipeName(), "garbage"));
  for (const std::string& name :
       std::vector<std::string>{"velmora-x", "\\\\.\\pipe\\", "\\\\server\\pipe\\x",
                                "\\\\.\\pipe\\a\\b", "\\\\.\\pipe\\" + std::string(200, 'x')}) {
    EXPECT_FALSE(Listen(name, kOpen)) << name;
    EXPECT_FALSE(Dial(name)) << name;
  }
}

TEST(Pipe, DialToAnUnservedNameFailsAtOnce) {
  const auto started = Clock::now();
  const auto conn = Dial(PipeName(), Clock::now() + 5s);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("nobody serves it"), std::string::npos);
  EXPECT_FALSE(Is(conn.error(), ErrDeadline));
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(Pipe, CarriesBytesBothWaysAndSeesTheOtherEndGo) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  auto client = Dial(name);  // before Accept: taken at once when Accept comes
  ASSERT_TRUE(client) << client.error().Message();
  auto server = listener->Accept();
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(server->LocalAddr().String(), name);
  EXPECT_EQ(client->RemoteAddr().Network(), "pipe");

  ASSERT_EQ(client->Write(Bytes("hello")).value_or(0), 5u);
  EXPECT_EQ(ReadText(*server, 5), "hello");
  // A large write goes through the 64 KiB buffers while the other side reads.
  const std::string big(300'000, 'z');
  std::thread writer([&] { EXPECT_EQ(server->Write(Bytes(big)).value_or(0), big.size()); });
  EXPECT_EQ(ReadText(*client, big.size()), big);
  writer.join();

  std::uint8_t none[1];
  EXPECT_EQ(client->Read(std::span(none, 0)).value_or(1), 0u);
  EXPECT_EQ(client->Write({}).value_or(1), 0u);

  client->Close();
  std::uint8_t byte[1];
  const auto read = server->Read(byte);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrEndOfInput)) << read.error().Message();
  const auto write = server->Write(Bytes("x"));
  ASSERT_FALSE(write);
  EXPECT_TRUE(Is(write.error(), ErrEndOfInput)) << write.error().Message();
  EXPECT_TRUE(Is(client->Read(byte).error(), ErrClosed));
}

TEST(Pipe, AcceptDeadlinePassedStillLeavesTheInstanceReady) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  listener->SetDeadline(Clock::now() - 1s);
  const auto started = Clock::now();
  const auto missed = listener->Accept();
  ASSERT_FALSE(missed);
  EXPECT_TRUE(Is(missed.error(), ErrDeadline));
  EXPECT_LT(Clock::now() - started, 1s);

  listener->SetDeadline(Clock::now() + 10s);
  std::thread dialer([&] { EXPECT_TRUE(Dial(name)); });
  EXPECT_TRUE(listener->Accept());
  dialer.join();
}

TEST(Pipe, ReadDeadlineIsFixedWhenTheReadStarts) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  auto client = Dial(name);
  auto server = listener->Accept();
  ASSERT_TRUE(client && server);
  server->SetReadDeadline(Clock::now() + 100ms);
  std::uint8_t byte[1];
  std::optional<base::Result<std::size_t>> read;
  std::thread reader([&] { read = server->Read(byte); });
  std::this_thread::sleep_for(20ms);
  server->SetReadDeadline(kNoDeadline);  // applies from the next read only
  reader.join();
  ASSERT_FALSE(*read);
  EXPECT_TRUE(Is(read->error(), ErrDeadline));
  // The deadline cost nothing: the next read, without one, gets the byte.
  ASSERT_TRUE(client->Write(Bytes("k")));
  EXPECT_EQ(server->Read(byte).value_or(0), 1u);
}

TEST(Pipe, CloseWakesAWaitingReadAndReturnsAfterIt) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  auto client = Dial(name);
  auto server = listener->Accept();
  ASSERT_TRUE(client && server);
  std::optional<base::Result<std::size_t>> read;
  std::thread reader([&] {
    std::uint8_t byte[1];
    read = server->Read(byte);
  });
  std::this_thread::sleep_for(30ms);
  server->Close();
  reader.join();
  ASSERT_FALSE(*read);
  EXPECT_TRUE(Is(read->error(), ErrClosed));
  std::uint8_t byte[1];
  EXPECT_TRUE(Is(client->Read(byte).error(), ErrEndOfInput));
  server->Close();  // again: nothing happens
}

TEST(Pipe, CloseOfTheListenerWakesAWaitingAccept) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  std::optional<base::Result<Conn>> accepted;
  std::thread acceptor([&] { accepted = listener->Accept(); });
  std::this_thread::sleep_for(20ms);
  listener->Close();
  acceptor.join();
  ASSERT_FALSE(*accepted);
  EXPECT_TRUE(Is(accepted->error(), ErrClosed));
  EXPECT_FALSE(Dial(name)) << "nobody serves it after Close";
}

TEST(Pipe, BusyPipeIsRetriedUntilFreeOrTheEnd) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  auto first = Dial(name);  // holds the one waiting instance
  ASSERT_TRUE(first);
  const auto busy = Dial(name, Clock::now() + 60ms);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrDeadline)) << busy.error().Message();

  asio::io_context io;
  const base::Context root = base::Context::Background(io.get_executor());
  const base::Context cancelled = root.WithCancel();
  std::optional<base::Result<Conn>> gave_up;
  std::atomic<bool> gave_up_set{false};
  std::optional<base::Result<Conn>> got_in;
  base::Spawn(io.get_executor(), root, [&](const base::Context&) -> base::Task<base::Result<void>> {
    gave_up = co_await Dial(cancelled, name);
    gave_up_set = true;
    co_return base::Result<void>();
  });
  base::Spawn(io.get_executor(), root,
              [&](const base::Context& ctx) -> base::Task<base::Result<void>> {
                co_await base::Sleep(ctx, 70ms);
                cancelled.Cancel();
                got_in = co_await Dial(ctx, name);  // retries until the instance is free
                co_return base::Result<void>();
              });
  std::thread server([&] {
    while (!gave_up_set) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);  // the second dial meets a busy pipe a few times
    EXPECT_TRUE(listener->Accept());    // takes the first and frees the instance
    EXPECT_TRUE(listener->Accept());
  });
  io.run();
  server.join();
  ASSERT_TRUE(gave_up && !*gave_up);
  EXPECT_TRUE(Is(gave_up->error(), base::ErrCanceled)) << gave_up->error().Message();
  ASSERT_TRUE(got_in);
  EXPECT_TRUE(*got_in) << got_in->error().Message();
}

TEST(Pipe, CoroutineFormsEndByDeadlineCloseAndContext) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  asio::io_context io;
  const base::Context root = base::Context::Background(io.get_executor());
  base::Spawn(io.get_executor(), root,
              [&](const base::Context& ctx) -> base::Task<base::Result<void>> {
                auto client = co_await Dial(ctx, name);
                EXPECT_TRUE(client);
                auto server = co_await listener->Accept(ctx);
                EXPECT_TRUE(server);
                if (!client || !server) co_return base::Result<void>();

                const auto wrote = co_await client->Write(ctx, Bytes("ping"));
                EXPECT_EQ(wrote.value_or(0), 4u);
                std::uint8_t buffer[16];
                const auto read = co_await server->Read(ctx, buffer);
                EXPECT_EQ(read.value_or(0), 4u);

                server->SetReadDeadline(Clock::now() + 30ms);
                const auto late = co_await server->Read(ctx, buffer);
                EXPECT_TRUE(!late && Is(late.error(), ErrDeadline));
                server->SetReadDeadline(kNoDeadline);

                const base::Context ending = ctx.WithTimeout(30ms, base::ErrCanceled);
                const auto ended = co_await server->Read(ending, buffer);
                EXPECT_TRUE(!ended && Is(ended.error(), base::ErrCanceled));

                // Closed from another thread while the read waits.
                std::thread closer([&] {
                  std::this_thread::sleep_for(30ms);
                  server->Close();
                });
                const auto closed = co_await server->Read(ctx, buffer);
                closer.join();
                EXPECT_TRUE(!closed && Is(closed.error(), ErrClosed));
                const auto after = co_await client->Read(ctx, buffer);
                EXPECT_TRUE(!after && Is(after.error(), ErrEndOfInput));

                listener->SetDeadline(Clock::now() + 20ms);
                const auto nobody = co_await listener->Accept(ctx);
                EXPECT_TRUE(!nobody && Is(nobody.error(), ErrDeadline));
                co_return base::Result<void>();
              });
  io.run();
}

TEST(Pipe, PeerPIDBothWays) {
  const std::string name = PipeName();
  auto listener = Listen(name, kOpen);
  ASSERT_TRUE(listener);
  const pid_t parent = ::getpid();
  pid_t child = 0;
  const int code = RunChild(
      [&] {
        auto conn = Dial(name, Clock::now() + 5s);
        if (!conn) return 2;
        const auto server_pid = conn->PeerPID();
        if (!server_pid || *server_pid != static_cast<std::uint32_t>(parent)) return 3;
        std::uint8_t byte[1];
        conn->Read(byte);  // until the parent is done
        return 0;
      },
      &child,
      [&](pid_t pid) {
        listener->SetDeadline(Clock::now() + 5s);
        auto conn = listener->Accept();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->PeerPID().value_or(0), static_cast<std::uint32_t>(pid));
      });
  EXPECT_EQ(code, 0);
}

// Takes a byte that a child writes, for at most 5 seconds.
bool WaitFor(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&entry, 1, 5000) == 1 && ::read(fd, &byte, 1) == 1;
}

// What a client in another account gets: 0 when admitted (it sent a byte and got one back),
// 10 when the server closed it without a word, 11 when the system refused it at connect. It
// writes to connected once it waits in line.
int DialAs(const std::string& name, int connected) {
  auto conn = Dial(name, Clock::now() + 5s);
  if (!conn) return conn.error().Message().ends_with("access is denied") ? 11 : 3;
  conn->SetDeadline(Clock::now() + 5s);
  if (!conn->Write(Bytes("x"))) return 10;
  const char byte = 1;
  if (::write(connected, &byte, 1) != 1) return 5;
  std::uint8_t answer[1];
  const auto read = conn->Read(answer);
  if (read && answer[0] == 'y') return 0;
  if (!read && Is(read.error(), ErrEndOfInput)) return 10;
  return 4;
}

TEST(Pipe, TheDescriptorDecidesWhoIsAdmitted) {
  REQUIRE_ROOT();
  const auto daemon_group = SystemGroup("daemon");
  if (!daemon_group) GTEST_SKIP() << "no system group \"daemon\" to stand for a service";
  const std::string service = winacl::ServiceSID("daemon");
  const struct Case {
    const char* what;
    std::string sddl;
    std::vector<gid_t> groups;
    bool admitted;
  } cases[] = {
      {"system only", "D:P(A;;GA;;;SY)", {}, false},
      {"the user", "D:P(A;;GA;;;SY)(A;;0x12019b;;;S-1-22-1-65534)", {}, true},
      {"the user may only read", "D:P(A;;GA;;;SY)(A;;0x120089;;;S-1-22-1-65534)", {}, false},
      {"the service, in its group",
       "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + service + ")",
       {*daemon_group},
       true},
      {"the service, not in its group",
       "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + service + ")",
       {},
       false},
      {"a group",
       fmt::format("D:P(A;;0x12019b;;;S-1-22-2-{})", *daemon_group),
       {*daemon_group},
       true},
  };
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = PipeName();
    auto listener = Listen(name, c.sddl);
    ASSERT_TRUE(listener) << listener.error().Message();
    const int code = RunChild(
        [&] {
          if (!BecomeAccount(kNobody, kNobody, c.groups)) return 2;
          return DialAs(name, connected[1]);
        },
        nullptr,
        [&](pid_t pid) {
          if (!c.admitted) return;  // refused before it could wait in line
          ASSERT_TRUE(WaitFor(connected[0]));
          listener->SetDeadline(Clock::now() + 5s);
          auto conn = listener->Accept();
          ASSERT_EQ(conn.has_value(), c.admitted);
          if (!conn) {
            EXPECT_TRUE(Is(conn.error(), ErrDeadline));
            return;
          }
          EXPECT_EQ(conn->PeerPID().value_or(0), static_cast<std::uint32_t>(pid));
          const auto peer = PeerIdentity(*conn);
          ASSERT_TRUE(peer);
          EXPECT_EQ(peer->User, "S-1-22-1-65534");
          EXPECT_EQ(peer->Has(service), !c.groups.empty());
          const auto by_id = ProcessIdentity(static_cast<std::uint32_t>(pid));
          ASSERT_TRUE(by_id) << by_id.error().Message();
          EXPECT_EQ(*by_id, *peer);
          EXPECT_EQ(ReadText(*conn, 1), "x");
          EXPECT_TRUE(conn->Write(Bytes("y")));
        });
    EXPECT_EQ(code, c.admitted ? 0 : 11);
  }
  ::close(connected[0]);
  ::close(connected[1]);
}

TEST(Pipe, ANonRootProcessCannotClaimTheServiceIdentity) {
  REQUIRE_ROOT();
  const auto daemon_group = SystemGroup("daemon");
  if (!daemon_group) GTEST_SKIP() << "no system group \"daemon\" to stand for a service";
  const std::string service = winacl::ServiceSID("daemon");
  const std::string name = PipeName();
  auto listener = Listen(name, "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + service + ")");
  ASSERT_TRUE(listener);
  int connected[2];
  ASSERT_EQ(::pipe(connected), 0);
  const int code = RunChild(
      [&] {
        if (!BecomeAccount(kNobody, kNobody, {})) return 2;
        // Every way a process could give itself the group is the system's to refuse.
        const gid_t group = *daemon_group;
        if (::setgroups(1, &group) == 0) return 3;
        if (::setgid(group) == 0 || ::setegid(group) == 0) return 4;
        const auto own = TokenIdentity(CurrentProcessToken());
        if (!own || own->Has(service)) return 5;
        return DialAs(name, connected[1]);
      },
      nullptr,
      [&](pid_t) {
        listener->SetDeadline(Clock::now() + 300ms);
        const auto conn = listener->Accept();
        EXPECT_FALSE(conn) << "a client without the service's group was admitted";
      });
  EXPECT_EQ(code, 11);
  ::close(connected[0]);
  ::close(connected[1]);
}

}  // namespace
}  // namespace velmora::winpipe
