#include "internal/service/record_posix.h"

#include <gtest/gtest.h>

namespace velmora::service::record {
namespace {

Record Connector() {
  Record r;
  r.name = "velmora-connect";
  r.config.command_line = R"("/opt/velmora-connect/versions/1.75.0/velmora-connect.exe" run)";
  r.config.display_name = "velmora connector";
  r.config.description = "Links this computer to your velmora account. Dials out only.";
  r.failure.restart_delays = {std::chrono::seconds(5), std::chrono::seconds(10),
                              std::chrono::seconds(30)};
  r.failure.reset_period = std::chrono::seconds(86400);
  r.failure.on_non_crash_failures = true;
  r.privileges = {"SeChangeNotifyPrivilege"};
  return r;
}

constexpr std::string_view kConnectorFile =
    "velmora-service 1\n"
    "name velmora-connect\n"
    "type 16\n"
    "start 2\n"
    "error 1\n"
    "command \"/opt/velmora-connect/versions/1.75.0/velmora-connect.exe\" run\n"
    "account LocalSystem\n"
    "display velmora connector\n"
    "description Links this computer to your velmora account. Dials out only.\n"
    "sid 1\n"
    "delayed 0\n"
    "restart 5000 10000 30000\n"
    "reset 86400\n"
    "nonzero 1\n"
    "privileges SeChangeNotifyPrivilege\n"
    "deleted 0\n";

TEST(Record, HasOneFileForm) {
  EXPECT_EQ(FormatRecord(Connector()), kConnectorFile);
  EXPECT_EQ(ParseRecord(kConnectorFile).value(), Connector());

  Record bare;
  bare.name = "x";
  bare.delete_pending = true;
  bare.config.start_type = kStartDisabled;
  EXPECT_EQ(ParseRecord(FormatRecord(bare)).value(), bare);
  EXPECT_NE(FormatRecord(bare).find("\nrestart \nreset 0\n"), std::string::npos);
}

TEST(Record, RefusesAnythingButTheOneForm) {
  const std::string good(kConnectorFile);
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::string> bad = {
      "",
      good.substr(0, good.size() - 1),  // no final line end
      replaced("velmora-service 1", "velmora-service 2"),
      replaced("type 16\n", ""),                             // a key missing
      replaced("start 2\nerror 1\n", "error 1\nstart 2\n"),  // out of order
      replaced("sid 1\n", "sid 1\nsid 1\n"),
      replaced("sid 1\n", "sid 1\nextra 1\n"),
      replaced("start 2", "start 02"),
      replaced("start 2", "start -2"),
      replaced("start 2", "start 4294967296"),
      replaced("delayed 0", "delayed 2"),
      replaced("restart 5000 10000", "restart 5000  10000"),
      replaced("restart 5000 10000 30000", "restart 5000 10000 30000 "),
      replaced("privileges SeChangeNotifyPrivilege", "privileges Se-Change"),
      replaced("name velmora-connect", "name ../x"),
      replaced("name velmora-connect", "name "),
      replaced("account LocalSystem", std::string("account Local\rSystem")),
      replaced("account LocalSystem", std::string("account Local\0System", 19)),
      replaced("type 16", "type16"),
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseRecord(text)) << text;
}

TEST(Names, KeepFilesAndGroupsSafe) {
  for (std::string_view name : {"velmora-connect", "a", "Svc_1.x"}) {
    EXPECT_TRUE(ValidName(name)) << name;
  }
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", ".hidden", "-x", "a/b", "a b", "a:b", "..", "é", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(ValidName(name)) << name;
  }
  EXPECT_FALSE(ValidName(std::string(81, 'a')));
  EXPECT_EQ(Key("Velmora-Connect"), "velmora-connect");
}

TEST(Message, CarriesFieldsOnceEach) {
  const Message m{"ok", StatusFields({kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0, 42})};
  const auto back = ParseMessage(FormatMessage(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->head, "ok");
  EXPECT_EQ(StatusOf(back->fields).value(),
            (ServiceStatus{kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0, 42}));
  EXPECT_FALSE(ParseMessage("ok\nstate 1\nstate 2\n"));
  EXPECT_FALSE(ParseMessage("ok\nnospace\n"));
  EXPECT_FALSE(ParseMessage("ok"));
  EXPECT_FALSE(StatusOf({{"state", "4"}}));
}

}  // namespace
}  // namespace velmora::service::record
