// The helper programs as processes: their command lines, and whole conversations with a
// connector's side served by the pipe transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"
#include "internal/winpipe/pipe.h"
#include "screen-helper/src/command_line.h"
#include "screen-helper/src/desktop/input_desktop.h"
#include "screen-helper/tests/process.h"

namespace velmora::helper::testing {
namespace {

using namespace std::chrono_literals;
using screenproto::Bytes;
using screenproto::Message;

const std::string kUsageLine(helper::kUsage);

std::string NewPipeName() {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::random_device random;
  std::string name = "\\\\.\\pipe\\velmora-helper-";
  for (int i = 0; i < 22; ++i) name += kAlphabet[random() % kAlphabet.size()];
  return name;
}

TEST(HelperCommandLineTest, AnswersOrRefusesEachFormWithItsCodeAndText) {
  EXPECT_EQ(kUsageLine.size(), 153u);
  const std::string pipe = NewPipeName();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string unknown = "velmora-screen: unknown or missing arguments: ";
  const std::vector<Case> cases = {
      {{}, 2, "", unknown + "[]\n" + kUsageLine},
      {{"--version"}, 0, "velmora-screen 0.1.0\n", ""},
      {{"--self-check"}, 0, "target: x86_64-pc-linux-gnu\nbackend: scripted\nself-check: ok\n", ""},
      {{"--version", "x"}, 2, "", unknown + "[\"--version\", \"x\"]\n" + kUsageLine},
      {{"--self-check", "--version"},
       2,
       "",
       unknown + "[\"--self-check\", \"--version\"]\n" + kUsageLine},
      {{"--connect"}, 2, "", unknown + "[\"--connect\"]\n" + kUsageLine},
      {{"--connect=" + pipe},
       2,
       "",
       unknown + "[\"--connect=" + "\\\\\\\\.\\\\pipe\\\\" + pipe.substr(9) + "\"]\n" + kUsageLine},
      {{"--ask-permissions"}, 2, "", unknown + "[\"--ask-permissions\"]\n" + kUsageLine},
      {{"--connect", "p", "--desktop", "Winlogon"},
       2,
       "",
       "velmora-screen: unknown desktop \"Winlogon\"\n" + kUsageLine},
      {{"--connect", "p", "--desktop", "a\"b\\c\n\x01\xff"},
       2,
       "",
       "velmora-screen: unknown desktop \"a\\\"b\\\\c\\n\\x01\\xff\"\n" + kUsageLine},
      {{"--connect", "p", "--desktop", ""},
       2,
       "",
       "velmora-screen: unknown desktop \"\"\n" + kUsageLine},
      {{"--desktop", "winlogon", "--connect", "p"},
       2,
       "",
       unknown + "[\"--desktop\", \"winlogon\", \"--connect\", \"p\"]\n" + kUsageLine},
      {{"--connect", "p", "--desktop", "default", "x"},
       2,
       "",
       unknown + "[\"--connect\", \"p\", \"--desktop\", \"default\", \"x\"]\n" + kUsageLine},
      {{"--connect", "p", "--x11-socket", "X", "--x11-uid", "U"},
       2,
       "",
       "velmora-screen: --x11-socket needs an absolute path and --x11-uid a uid, on Linux\n" +
           kUsageLine},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv{BuiltProgram("velmora-screen-scripted")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child helper(argv);
    EXPECT_EQ(helper.Wait(), c.code);
    EXPECT_EQ(helper.Stdout(), c.out);
    EXPECT_EQ(helper.Stderr(), c.err);
  }
}

TEST(HelperCommandLineTest, TheShippedProgramAnswersTheInquiries) {
  Child version({BuiltProgram("velmora-screen"), "--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Stdout(), "velmora-screen 0.1.0\n");
  Child check({BuiltProgram("velmora-screen"), "--self-check"});
  EXPECT_EQ(check.Wait(), 0);
  const std::string out = check.Stdout();
  EXPECT_TRUE(out.starts_with("target: x86_64-pc-linux-gnu\nbackend: ")) << out;
  EXPECT_TRUE(out.ends_with("\nself-check: ok\n")) << out;
  EXPECT_EQ(check.Stderr(), "");
}

TEST(HelperConnectTest, APipeNobodyServesEndsWithConnectFailed) {
  Child helper({BuiltProgram("velmora-screen-scripted"), "--connect", NewPipeName()});
  EXPECT_EQ(helper.Wait(), 1);
  EXPECT_TRUE(helper.Stderr().starts_with("screen.helper.connect_failed: ")) << helper.Stderr();
  EXPECT_EQ(helper.Stderr().find('\n'), helper.Stderr().size() - 1);
}

// Admits the test's own account, as the connector admits the helper's.
std::string OwnAccessList() {
  const uid_t uid = geteuid();
  return uid == 0 ? "D:P(A;;GA;;;SY)" : "D:P(A;;GA;;;S-1-22-1-" + std::to_string(uid) + ")";
}

// The connector's side of one helper pipe: served as the test's own account.
class ConnectorSide {
 public:
  explicit ConnectorSide(std::string sddl = OwnAccessList()) : name_(NewPipeName()) {
    auto listener = winpipe::Listen(name_, sddl);
    if (listener) listener_.emplace(std::move(*listener));
  }
  const std::string& Name() const { return name_; }
  bool Serving() const { return listener_.has_value(); }

  bool Accept() {
    listener_->SetDeadline(std::chrono::steady_clock::now() + 20s);
    auto conn = listener_->Accept();
    if (!conn) return false;
    conn_.emplace(std::move(*conn));
    return true;
  }

  void Send(const Bytes& frame) {
    conn_->SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(conn_->Write(frame));
  }
  void Send(uint8_t code, std::string_view json) {
    Send(screenproto::frame(code,
                            std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  }

  // The helper's next message, read by the connector's own rules; nothing at the end of input.
  std::optional<Message> Next() {
    for (;;) {
      if (!ready_.empty()) {
        Bytes frame = std::move(ready_.front());
        ready_.erase(ready_.begin());
        auto message = decoder_.Push(std::move(frame));
        EXPECT_TRUE(message) << message.error().Message();
        if (!message) return std::nullopt;
        if (message->has_value()) return std::move(**message);
        continue;
      }
      uint8_t buffer[65536];
      conn_->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      auto read = conn_->Read(buffer);
      if (!read) return std::nullopt;
      auto cut = splitter_.Push(std::span(buffer, *read));
      EXPECT_FALSE(cut.error);
      for (auto& frame : cut.frames) ready_.push_back(std::move(frame));
    }
  }

  // The next message that is not a picture.
  std::optional<Message> NextControl() {
    for (;;) {
      auto message = Next();
      if (!message || message->Name != "frame") return message;
    }
  }

  void Close() { conn_.reset(); }

 private:
  std::string name_;
  std::optional<winpipe::Listener> listener_;
  std::optional<winpipe::Conn> conn_;
  screenproto::Splitter splitter_;
  screenproto::Decoder decoder_{screenproto::Kind::kHelper, screenproto::Sender::kHelper};
  std::vector<Bytes> ready_;
};

const std::string kStart =
    R"({"codec":"avc1.42E01F","max_width":800,"max_height":600,"fps":60,"bitrate_kbps":2000})";

std::string Describe(const std::optional<Message>& message) {
  if (!message) return "(end)";
  std::string text = message->Name;
  for (const auto& [key, value] : message->Fields) {
    text += " " + key + "=";
    if (const auto* word = std::get_if<std::string>(&value)) text += *word;
    if (const auto* number = std::get_if<int64_t>(&value)) text += std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) text += *flag ? "true" : "false";
  }
  return text;
}

// The real program's capture on this display.
struct OnDisplay {
  std::string display;
};

struct Conversation {
  ConnectorSide connector;
  std::optional<Child> helper;

  explicit Conversation(const std::string& script, std::vector<std::string> extra = {},
                        std::map<std::string, std::string> env = {}) {
    env["VELMORA_SCRIPTED_BACKEND"] = script;
    Start("velmora-screen-scripted", extra, env);
  }
  explicit Conversation(const OnDisplay& on, std::vector<std::string> extra = {}) {
    Start("velmora-screen", extra, {{"DISPLAY", on.display}});
  }

  // Accepts the helper and exchanges the hellos.
  void Greet() {
    ASSERT_TRUE(connector.Serving());
    ASSERT_TRUE(connector.Accept());
    EXPECT_EQ(Describe(connector.Next()), "hello protocol=1");
    connector.Send(0x80, R"({"protocol":1})");
  }

  // Starts the capture: its info, then the live state.
  void GoLive() {
    connector.Send(0x81, kStart);
    auto info = connector.Next();
    ASSERT_TRUE(info && info->Name == "info") << Describe(info);
    EXPECT_EQ(Describe(connector.Next()), "state state=live");
  }

 private:
  void Start(const std::string& program, const std::vector<std::string>& extra,
             const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{BuiltProgram(program), "--connect", connector.Name()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helper.emplace(argv, env);
  }
};

TEST(HelperConversationTest, RunsTheWholeHelperKindConversationAndEndsWithZeroOnStop) {
  Conversation talk("picture_bytes=40000");
  talk.Greet();
  talk.connector.Send(0x83, R"({"bitrate_kbps":900})");
  talk.connector.Send(0x81, kStart);
  EXPECT_EQ(Describe(talk.connector.Next()), "info codec=avc1.42E01F dpr=100 height=600 width=800");
  EXPECT_EQ(Describe(talk.connector.Next()), "state state=live");
  // Pictures larger than a frame come in chunks and are put together by the connector's rules.
  auto first = talk.connector.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Name, "frame");
  EXPECT_EQ(first->Bool("key"), true);
  EXPECT_EQ(first->Data().size(), 40000u);
  auto second = talk.connector.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Bool("key"), false);
  EXPECT_GT(second->Int("timestamp_us"), first->Int("timestamp_us"));

  talk.connector.Send(0x85, R"({"keysym":65,"down":true})");
  talk.connector.Send(0x84, R"({"x":5,"y":6,"buttons":1,"wheel":0})");
  talk.connector.Send(0x88, "{}");
  EXPECT_EQ(Describe(talk.connector.NextControl()), "state state=paused");
  talk.connector.Send(0x89, "{}");
  EXPECT_EQ(Describe(talk.connector.NextControl()), "state state=live");
  auto after_resume = talk.connector.Next();
  ASSERT_TRUE(after_resume);
  EXPECT_EQ(after_resume->Bool("key"), true);
  talk.connector.Send(0x85, R"({"keysym":66,"down":true})");
  talk.connector.Send(0x82, "{}");
  bool key_again = false;
  for (int i = 0; i < 100 && !key_again; ++i)
    key_again = talk.connector.Next()->Bool("key") == true;
  EXPECT_TRUE(key_again);
  talk.connector.Send(0x87, "{}");
  EXPECT_EQ(talk.helper->Wait(), 0);
  // Nothing follows the pictures already on their way.
  for (auto next = talk.connector.Next(); next; next = talk.connector.Next()) {
    EXPECT_EQ(next->Name, "frame");
  }
  const std::string err = talk.helper->Stderr();
  const std::vector<std::string> in_order = {
      "screen.helper.start backend=scripted\n",
      "screen.helper.scripted_start codec=avc1.42E01F max_width=800 max_height=600 fps=60 "
      "bitrate_kbps=2000\n",
      "screen.helper.scripted command=key keysym=65 down=true\n",
      "screen.helper.scripted command=pointer x=5 y=6 buttons=1 wheel=0\n",
      // Pause releases what is held.
      "screen.helper.scripted command=key keysym=65 down=false\n",
      "screen.helper.scripted command=pointer x=5 y=6 buttons=0 wheel=0\n",
      "screen.helper.scripted command=pause\n",
      "screen.helper.scripted command=resume\n",
      "screen.helper.scripted command=keyframe\n",
      "screen.helper.scripted command=key keysym=66 down=true\n",
      "screen.helper.scripted command=keyframe\n",
      // Stop releases what is held, then ends the capture.
      "screen.helper.scripted command=key keysym=66 down=false\n",
      "screen.helper.scripted_end",
  };
  std::size_t at = 0;
  for (const std::string& line : in_order) {
    const std::size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << err;
    at = found + line.size();
  }
  EXPECT_EQ(err.find("command=bitrate"), std::string::npos)
      << "a bitrate before start reaches no thread";
  EXPECT_EQ(err.find("screen.helper.error"), std::string::npos);
}

TEST(HelperConversationTest, EndsWithZeroWhenThePipeIsLost) {
  Conversation talk("");
  talk.Greet();
  talk.connector.Send(0x81, kStart);
  EXPECT_EQ(Describe(talk.connector.Next()), "info codec=avc1.42E01F dpr=100 height=600 width=800");
  talk.connector.Close();
  EXPECT_EQ(talk.helper->Wait(), 0);
  EXPECT_TRUE(talk.helper->Stderr().find("screen.helper.scripted_end") != std::string::npos);
  EXPECT_EQ(talk.helper->Stderr().find("screen.helper.error"), std::string::npos);
}

TEST(HelperConversationTest, AWireViolationEndsWithOneAndNoErrorFrame) {
  Conversation talk("");
  talk.Greet();
  talk.connector.Send(Bytes{0x84, 0x00, 0x00, 0x7f, 0xfc});
  EXPECT_EQ(talk.helper->Wait(), 1);
  EXPECT_EQ(Describe(talk.connector.Next()), "(end)");
  EXPECT_TRUE(talk.helper->Stderr().ends_with("screen.violation: word=oversize sender=device\n"))
      << talk.helper->Stderr();
}

TEST(HelperConversationTest, EachErrorWordEndsTheSessionWithOne) {
  struct Case {
    std::string script;
    std::string start;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"start_failure=no_capture", kStart, "no_capture"},
      {"start_failure=no_encoder", kStart, "no_encoder"},
      {"", R"({"codec":"vp8","max_width":800,"max_height":600,"fps":30,"bitrate_kbps":2000})",
       "no_encoder"},
      {"fail_after=3", kStart, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " " + c.start);
    Conversation talk(c.script);
    talk.Greet();
    talk.connector.Send(0x81, c.start);
    // The error frame is the last thing the helper sends.
    std::string last;
    for (auto next = talk.connector.NextControl(); next; next = talk.connector.NextControl()) {
      last = Describe(next);
    }
    EXPECT_EQ(last, "error word=" + c.word);
    EXPECT_EQ(talk.helper->Wait(), 1);
    EXPECT_TRUE(talk.helper->Stderr().ends_with("screen.helper.error: word=" + c.word + "\n"))
        << talk.helper->Stderr();
  }
}

TEST(HelperConnectTest, AServerOfAnotherOrdinaryUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as another user";
  const std::string name = NewPipeName();
  std::string path =
      "/run/velmora-pipe/" + name.substr(std::string_view("\\\\.\\pipe\\").size());
  for (char& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // The server: an ordinary account that is neither the helper's nor the system's. Only root
    // can make a pipe's name, so root makes its socket file, open to all, and the account then
    // listens on it: the system records the account as the server.
    close(ready[0]);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    mkdir("/run/velmora-pipe", 0755);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
    if (chmod(path.c_str(), 0666) != 0) _exit(11);
    if (setgid(2000) != 0 || setuid(2000) != 0) _exit(10);
    if (listen(fd, 1) != 0) _exit(11);
    if (write(ready[1], "r", 1) != 1) _exit(12);
    const int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(13);
    char byte = 0;
    // The helper closes without writing a byte.
    _exit(recv(conn, &byte, 1, 0) == 0 ? 0 : 14);
  }
  close(ready[1]);
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  Child helper({BuiltProgram("velmora-screen-scripted"), "--connect", name});
  EXPECT_EQ(helper.Wait(), 1);
  EXPECT_EQ(helper.Stderr(), "screen.helper.refused_peer: peer pid " + std::to_string(server) +
                                 " runs as neither the session user nor LocalSystem\n");
  int status = 0;
  ASSERT_EQ(waitpid(server, &status, 0), server);
  unlink(path.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HelperConnectTest, AServerRunningAsTheSystemIsAcceptedByAHelperOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as the system account";
  ConnectorSide connector("D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-3000)");
  ASSERT_TRUE(connector.Serving());
  Child helper({BuiltProgram("velmora-screen-scripted"), "--connect", connector.Name()}, {}, 3000);
  ASSERT_EQ(helper.StartFailure(), "");
  ASSERT_TRUE(connector.Accept());
  EXPECT_EQ(Describe(connector.Next()), "hello protocol=1");
  connector.Send(0x80, R"({"protocol":1})");
  connector.Send(0x87, "{}");
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(helper.Stderr(), "screen.helper.start backend=scripted\n");
}

TEST(HelperDesktopTest, TheInputDesktopOfTheOtherKindEndsTheProcessWithItsCode) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start (scripts/bootstrap installs it)";
  struct Case {
    std::string desktop;  // --desktop word; empty: none
    std::string input;    // the root window's desktop name; empty: no property
    std::string owner;
    std::optional<int> code;  // nothing: the session goes on
    std::string line;
  };
  const std::vector<Case> cases = {
      {"winlogon", "", "", 20, "screen.helper.desktop_switch needs=User input=Default owner=?"},
      {"default", "Winlogon", "S-1-5-18", 21,
       "screen.helper.desktop_switch needs=Secure input=Winlogon owner=S-1-5-18"},
      {"winlogon", "Winlogon", "S-1-5-21-1-2-3-1001", 22,
       "screen.helper.desktop_refused input=Winlogon owner=S-1-5-21-1-2-3-1001"},
      {"winlogon", "Winlogon", "S-1-5-18", std::nullopt,
       "screen.helper.desktop name=Winlogon owner=S-1-5-18"},
      {"", "Screen-saver", "S-1-5-18", std::nullopt,
       "screen.helper.desktop name=Screen-saver owner=S-1-5-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.input.empty()) {
      xvfb.DeleteRootProperty(std::string(desktop::kInputDesktopProperty));
    } else {
      ASSERT_TRUE(xvfb.SetRootProperty(std::string(desktop::kInputDesktopProperty), c.input));
      ASSERT_TRUE(xvfb.SetRootProperty(std::string(desktop::kInputDesktopOwnerProperty), c.owner));
    }
    std::vector<std::string> extra;
    if (!c.desktop.empty()) extra = {"--desktop", c.desktop};
    Conversation talk("watch_desktop=1", extra, {{"DISPLAY", xvfb.Display()}});
    talk.Greet();
    talk.connector.Send(0x81, kStart);
    if (c.code) {
      EXPECT_EQ(talk.helper->Wait(), *c.code);
      // Nothing goes to the connector: the pipe just closes.
      EXPECT_EQ(Describe(talk.connector.Next()), "(end)");
    } else {
      EXPECT_EQ(Describe(talk.connector.Next()),
                "info codec=avc1.42E01F dpr=100 height=600 width=800");
      talk.connector.Send(0x87, "{}");
      EXPECT_EQ(talk.helper->Wait(), 0);
    }
    const std::string err = talk.helper->Stderr();
    EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("screen.helper.threads_restamped done=1 kept=0\n") != std::string::npos,
              !c.desktop.empty())
        << err;
  }
}

}  // namespace
}  // namespace velmora::helper::testing

namespace velmora::helper::testing {
namespace {

// The real program on a display server that stops answering: the capture thread hangs in an X
// call, and the stop must not wait for it without end.
TEST(HelperStopTest, AStopWhileTheDisplayHangsEndsTheProcessWithOneInTime) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start (scripts/bootstrap installs it)";
  Conversation talk(OnDisplay{xvfb.Display()});
  ASSERT_NO_FATAL_FAILURE(talk.Greet());
  ASSERT_NO_FATAL_FAILURE(talk.GoLive());
  auto first = talk.connector.Next();
  ASSERT_TRUE(first && first->Name == "frame");

  ASSERT_EQ(kill(xvfb.Pid(), SIGSTOP), 0);
  // The pointer needs a reply from the server; the stop then waits behind it.
  talk.connector.Send(0x84, R"({"x":5,"y":6,"buttons":0,"wheel":0})");
  talk.connector.Send(0x87, "{}");
  const auto code = talk.helper->Wait(8s);
  kill(xvfb.Pid(), SIGCONT);
  EXPECT_EQ(code, 1);
  EXPECT_NE(talk.helper->Stderr().find("screen.helper.stop_overdue ms=2000\n"), std::string::npos)
      << talk.helper->Stderr();
}

}  // namespace
}  // namespace velmora::helper::testing

namespace velmora::helper::testing {
namespace {

// A swap of the input desktop while capture runs takes the capture's access away at once; the
// renewal then finds the desktop of the other kind and asks for a restart there.
TEST(HelperDesktopTest, ASwapOfTheInputDesktopWhileLiveEndsTheProcessWithItsCode) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start (scripts/bootstrap installs it)";
  Conversation talk(OnDisplay{xvfb.Display()}, {"--desktop", "default"});
  ASSERT_NO_FATAL_FAILURE(talk.Greet());
  ASSERT_NO_FATAL_FAILURE(talk.GoLive());

  ASSERT_TRUE(xvfb.SetRootProperty(std::string(desktop::kInputDesktopOwnerProperty), "S-1-5-18"));
  ASSERT_TRUE(xvfb.SetRootProperty(std::string(desktop::kInputDesktopProperty), "Winlogon"));
  EXPECT_EQ(talk.helper->Wait(5s), 21);
  const std::string err = talk.helper->Stderr();
  EXPECT_NE(err.find("screen.helper.access_lost\n"), std::string::npos) << err;
  EXPECT_NE(err.find("screen.helper.desktop_switch needs=Secure input=Winlogon owner=S-1-5-18\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace velmora::helper::testing
