#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/base/json_fields.h"
#include "internal/base/json_write.h"

namespace velmora::json {
namespace {

std::optional<Reason> ReasonOf(const Error& err) {
  const Fault* f = FaultOf(err);
  return f != nullptr ? std::optional(f->reason) : std::nullopt;
}

// Every rule that a strict reader of the formats leans on, with the reason it must report.
TEST(JsonParse, RefusesWhatTheFormatsForbid) {
  struct Case {
    std::string_view text;
    std::optional<Reason> want;  // nullopt: accepted
  };
  const Case cases[] = {
      {R"({"a":1})", std::nullopt},
      {" \t\r\n{\"a\":1} \n\n ", std::nullopt},
      {"", Reason::kSyntax},
      {"{\"t\":", Reason::kSyntax},
      {"{\"a\":1,}", Reason::kSyntax},
      {"{'a':1}", Reason::kSyntax},
      {"[01]", Reason::kSyntax},
      {"[+1]", Reason::kSyntax},
      {"[1.]", Reason::kSyntax},
      {"{\"a\":1}/*c*/", Reason::kTextAfterValue},
      {"{\"a\":1} {}", Reason::kTextAfterValue},
      {"{\"a\":1}}", Reason::kTextAfterValue},
      {"{\"a\":1} x", Reason::kTextAfterValue},
      {"12 3", Reason::kTextAfterValue},
      // A NUL byte is no end of the input: only white space may follow the value.
      {std::string_view("{\"a\":1}\0", 8), Reason::kTextAfterValue},
      {std::string_view("{\"a\":1}\0{\"b\":2}", 15), Reason::kTextAfterValue},
      {std::string_view("{\"a\":1} \0", 9), Reason::kTextAfterValue},
      {std::string_view("12\0", 3), Reason::kTextAfterValue},
      {std::string_view("\0{\"a\":1}", 8), Reason::kSyntax},
      {std::string_view("{\"a\":\"\0\"}", 9), Reason::kSyntax},
      {"\xEF\xBB\xBF{}", Reason::kByteOrderMark},
      {"{\"a\":\"\xff\"}", Reason::kInvalidUtf8},
      {"{\"a\":\"\xC0\x80\"}", Reason::kInvalidUtf8},          // overlong
      {"{\"a\":\"\xED\xA0\x80\"}", Reason::kInvalidUtf8},      // UTF-8 of a surrogate
      {"{\"a\":\"\xF4\x90\x80\x80\"}", Reason::kInvalidUtf8},  // above U+10FFFF
      {"{\"a\":\"\xE2\x82\"}", Reason::kInvalidUtf8},          // cut short
      {R"({"a":"\ud800"})", Reason::kLoneSurrogate},
      {R"({"a":"\udc00"})", Reason::kLoneSurrogate},
      {R"({"a":"\ud800\u0041"})", Reason::kLoneSurrogate},
      {R"({"a":"\ud83d\ude00"})", std::nullopt},
      {"{\"a\":\"\t\"}", Reason::kSyntax},  // raw control character in a string
      {R"({"a":"\u0000"})", std::nullopt},
      {R"({"a":1,"a":2})", Reason::kDuplicateKey},
      {R"({"protocol":1,"\u0070rotocol":1})", Reason::kDuplicateKey},  // after unescaping
      {R"({"a":{"b":1,"b":2}})", Reason::kDuplicateKey},
      {R"({"A":1,"a":2})", std::nullopt},  // keys compare exactly
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    if (!c.want) {
      EXPECT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(ReasonOf(v.error()), c.want) << c.text << ": " << v.error().Message();
    }
  }
}

TEST(JsonParse, KeepsTypesNumberTextAndOrder) {
  auto v = Parse(R"({"z":-0,"i":12,"f":1.0,"e":1e3,"big":123456789012345678901234567890,)"
                 R"("s":"<\u00e9>","b":false,"n":null,"l":[1,"x"],"o":{}})");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const auto& m = v->Members();
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[0].key, "z");
  EXPECT_EQ(m[9].key, "o");
  EXPECT_EQ(v->Find("z")->NumberText(), "-0");
  EXPECT_EQ(v->Find("f")->NumberText(), "1.0");
  EXPECT_EQ(v->Find("e")->NumberText(), "1e3");
  EXPECT_EQ(v->Find("big")->NumberText(), "123456789012345678901234567890");
  EXPECT_TRUE(v->Find("i")->IsIntegerText());
  EXPECT_FALSE(v->Find("f")->IsIntegerText());
  EXPECT_EQ(v->Find("s")->AsString(), "<\xC3\xA9>");
  EXPECT_TRUE(v->Find("b")->IsBool());
  EXPECT_TRUE(v->Find("n")->IsNull());
  EXPECT_EQ(v->Find("l")->Items().size(), 2u);
  EXPECT_TRUE(v->Find("o")->IsObject());
  EXPECT_EQ(v->Find("missing"), nullptr);

  // Numbers at the very end of the text and before a closing bracket keep their text too.
  EXPECT_EQ(Parse("-12")->NumberText(), "-12");
  EXPECT_EQ(Parse("[7]")->Items()[0].NumberText(), "7");
  EXPECT_EQ(Parse(" 5.25e-3 ")->NumberText(), "5.25e-3");
}

TEST(JsonParse, IntegerConversions) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint32_t> u32;
    std::optional<Reason> i64_fault;
  };
  const Case cases[] = {
      {"0", 0, 0u, std::nullopt},
      {"-0", 0, std::nullopt, std::nullopt},  // not plain digits: no unsigned value
      {"4294967295", 4294967295, 4294967295u, std::nullopt},
      {"4294967296", 4294967296, std::nullopt, std::nullopt},
      {"-1", -1, std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt, Reason::kOutOfRange},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, Reason::kWrongType},
      {"1e3", std::nullopt, std::nullopt, Reason::kWrongType},
      {"\"1\"", std::nullopt, std::nullopt, Reason::kWrongType},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto i = v->ToInt64();
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.i64) << c.text;
    if (!i) {
      EXPECT_EQ(ReasonOf(i.error()), c.i64_fault) << c.text;
    }
    auto u = v->ToUint32();
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.u32) << c.text;
  }
  EXPECT_DOUBLE_EQ(*Parse("1e3")->ToDouble(), 1000.0);
}

TEST(JsonParse, FirstValueOnly) {
  // The run state reads its first object; what follows is never read, garbage included.
  for (std::string_view tail : {"", "\n", " {} ", "garbage \xff", "}"}) {
    const std::string text = std::string(R"({"link":"offline"})") + std::string(tail);
    auto first = ParseFirst(text);
    ASSERT_TRUE(first.has_value()) << text;
    EXPECT_EQ(first->value.Find("link")->AsString(), "offline");
    EXPECT_EQ(first->end, 18u);
    EXPECT_EQ(IsWhitespace(std::string_view(text).substr(first->end)),
              tail.find_first_not_of(" \n") == std::string_view::npos);
  }
  // Parse, by contrast, points at the first byte after the value that is not white space.
  auto after = Parse("{} \n x");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(FaultOf(after.error())->offset, 5u);

  auto number = ParseFirst("42,");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->value.NumberText(), "42");
  EXPECT_EQ(number->end, 2u);
  EXPECT_EQ(ReasonOf(ParseFirst("{\"a\":").error()), Reason::kSyntax);
  EXPECT_EQ(ReasonOf(ParseFirst("\xEF\xBB\xBF{}").error()), Reason::kByteOrderMark);
}

TEST(JsonParse, RequireObjectDecidesOnTheFirstToken) {
  const ParseOptions opts{.require_object = true};
  struct Case {
    std::string_view text;
    Reason want;
    bool began;
  };
  const Case cases[] = {
      {"[1", Reason::kNotObject, true},  // refused before the broken rest is read
      {"\"x\"", Reason::kNotObject, true}, {"7", Reason::kNotObject, true},
      {"", Reason::kSyntax, false},        {"tru", Reason::kSyntax, false},
      {"{\"a\":", Reason::kSyntax, true},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text, opts);
    ASSERT_FALSE(v.has_value()) << c.text;
    const Fault* f = FaultOf(v.error());
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->reason, c.want) << c.text;
    EXPECT_EQ(f->began, c.began) << c.text;
  }
}

TEST(JsonParse, MemberHooksRefuseInDocumentOrder) {
  // A control message: every value must be a string, checked before a later fault is met.
  const Error not_text("value");
  const Error unknown("unknown");
  const ParseOptions opts{
      .require_object = true,
      .on_key = [&](std::string_view key) -> std::optional<Error> {
        if (key == "x") return unknown;
        return std::nullopt;
      },
      .on_value = [&](std::string_view, Type type) -> std::optional<Error> {
        if (type != Type::kString) return not_text;
        return std::nullopt;
      },
  };
  EXPECT_TRUE(Parse(R"({"t":"ping","id":"a"})", opts).has_value());
  EXPECT_TRUE(base::Is(Parse(R"({"t":7,)", opts).error(), not_text));
  EXPECT_TRUE(base::Is(Parse(R"({"t":{"broken)", opts).error(), not_text));
  EXPECT_TRUE(base::Is(Parse(R"({"t":"a","x")", opts).error(), unknown));
  // Nested members are not the hooks' business.
  const ParseOptions nested{.on_value = opts.on_value};
  EXPECT_TRUE(base::Is(Parse(R"({"o":{"n":1}})", nested).error(), not_text));
  EXPECT_TRUE(Parse(R"([1,{"n":1}])", nested).has_value());
}

TEST(JsonParse, LastWinsKeepsRepeatsAndDepthIsBounded) {
  auto v = Parse(R"({"a":1,"A":2,"a":3})", {.duplicates = Duplicates::kLastWins});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Find("a")->NumberText(), "3");
  EXPECT_EQ(v->FindFold("a")->NumberText(), "3");
  EXPECT_EQ(v->FindFold("A")->NumberText(), "3");

  const std::string deep = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(ReasonOf(Parse(deep).error()), Reason::kTooDeep);
  EXPECT_TRUE(Parse(deep, {.max_depth = 65}).has_value());
}

struct Settings {
  std::string server;
  std::string target;
  bool paused = false;
  std::optional<bool> off;
  std::int64_t since = 0;
  std::vector<std::int64_t> protocols;
};

Fields SettingsFields(Settings& s, FieldsOptions options) {
  Fields f(options);
  f.Add("server", &s.server, Need::kRequired)
      .Add("target", &s.target)
      .Add("paused", &s.paused)
      .Add("off", &s.off)
      .Add("since", &s.since)
      .Add("protocols", &s.protocols);
  return f;
}

TEST(JsonFields, DecodesDeclaredFields) {
  Settings s;
  auto v = Parse(R"({"server":"https://a.example","paused":true,"off":false,"since":-5,)"
                 R"("protocols":[1,2]})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(SettingsFields(s, {}).Decode(*v).has_value());
  EXPECT_EQ(s.server, "https://a.example");
  EXPECT_TRUE(s.paused);
  EXPECT_EQ(s.off, std::optional(false));
  EXPECT_EQ(s.since, -5);
  EXPECT_EQ(s.protocols, (std::vector<std::int64_t>{1, 2}));
}

TEST(JsonFields, Refusals) {
  struct Case {
    std::string_view text;
    FieldsOptions options;
    std::optional<Reason> want;
    std::string_view key;
  };
  const FieldsOptions exact{};
  const FieldsOptions fold{.match = KeyMatch::kFoldCase};
  const FieldsOptions lenient{.match = KeyMatch::kFoldCase, .unknown = UnknownKeys::kIgnore};
  const Case cases[] = {
      {R"({"server":"s","x":1})", exact, Reason::kUnknownKey, "x"},
      {R"({"server":"s","x":1})", lenient, std::nullopt, ""},
      {R"({"Server":"s"})", exact, Reason::kUnknownKey, "Server"},
      {R"({"Server":"s","PAUSED":true})", fold, std::nullopt, ""},
      {R"({"server":1})", exact, Reason::kWrongType, "server"},
      {R"({"server":"s","paused":"true"})", exact, Reason::kWrongType, "paused"},
      {R"({"server":"s","since":1.0})", exact, Reason::kWrongType, "since"},
      {R"({"server":"s","since":9223372036854775808})", exact, Reason::kOutOfRange, "since"},
      {R"({"server":"s","protocols":[1,"2"]})", exact, Reason::kWrongType, "protocols"},
      {R"({"server":null})", exact, Reason::kMissingKey, "server"},  // null counts as absent
      {R"({"target":"t"})", exact, Reason::kMissingKey, "server"},
      {R"([])", exact, Reason::kNotObject, ""},
  };
  for (const Case& c : cases) {
    Settings s;
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    auto r = SettingsFields(s, c.options).Decode(*v);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    const Fault* f = FaultOf(r.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, c.want) << c.text << ": " << r.error().Message();
    EXPECT_EQ(f->key, c.key) << c.text;
  }
}

TEST(JsonFields, LastRepeatCountsAndNullClears) {
  Settings s;
  auto v =
      Parse(R"({"server":"a","Paused":true,"paused":false,"SERVER":"b","off":true,"off":null})",
            {.duplicates = Duplicates::kLastWins});
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(SettingsFields(s, {.match = KeyMatch::kFoldCase}).Decode(*v).has_value());
  EXPECT_EQ(s.server, "b");
  EXPECT_FALSE(s.paused);
  EXPECT_EQ(s.off, std::nullopt);
}

TEST(JsonWrite, CompactAndIndented) {
  Writer compact;
  compact.BeginObject()
      .Key("t")
      .String("hello")
      .Key("protocol")
      .Int(1)
      .Key("paused")
      .Bool(false)
      .Key("l")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(*compact.Finish(), R"({"t":"hello","protocol":1,"paused":false,"l":[]})");

  Writer indented({.indent = true});
  indented.BeginObject()
      .Key("server")
      .String("https://a.example")
      .Key("list")
      .BeginArray()
      .Uint(1)
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("o")
      .BeginObject()
      .Key("k")
      .Null()
      .EndObject()
      .EndObject();
  EXPECT_EQ(*indented.Finish(),
            "{\n"
            "  \"server\": \"https://a.example\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"o\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, EscapesAndSortedKeys) {
  const std::string text = "<a&b>\"\\\n\x01\xE2\x80\xA8\xC3\xA9\xff";
  Value obj = Value::EmptyObject();
  obj.Set("msg", Value::FromString(text));
  obj.Set("cause", Value::FromString("x"));
  obj.Members().push_back({"cause", Value::FromString("later")});
  obj.Set("Z", Value::FromInt(-3));

  EXPECT_EQ(*Encode(obj, {.sort_keys = true}),
            R"({"Z":-3,"cause":"later","msg":"\u003ca\u0026b\u003e\"\\\n\u0001\u2028)"
            "\xC3\xA9"
            R"(\ufffd"})");
  EXPECT_EQ(*Encode(obj, {.escape = Escape::kMinimal, .sort_keys = true}),
            R"({"Z":-3,"cause":"later","msg":"<a&b>\"\\\n\u0001)"
            "\xE2\x80\xA8\xC3\xA9"
            R"(\ufffd"})");

  // What is written reads back (the invalid byte as U+FFFD).
  auto back = Parse(*Encode(obj, {.sort_keys = true}));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Find("msg")->AsString(), text.substr(0, text.size() - 1) + "\xEF\xBF\xBD");
}

TEST(JsonWrite, RoundTripKeepsNumberText) {
  const std::string text = R"({"a":[1.0,-0,1e3,123456789012345678901234567890],"b":{"c":true}})";
  auto v = Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*Encode(*v), text);
}

TEST(JsonWrite, MisuseIsReported) {
  EXPECT_FALSE(Writer().BeginObject().Finish().has_value());
  EXPECT_FALSE(Writer().BeginObject().String("x").EndObject().Finish().has_value());
  EXPECT_FALSE(Writer().BeginObject().Key("a").EndObject().Finish().has_value());
  EXPECT_FALSE(Writer().Key("a").Finish().has_value());
  EXPECT_FALSE(Writer().Int(1).Int(2).Finish().has_value());
  EXPECT_FALSE(Writer().Double(1.0 / 0.0).Finish().has_value());
  EXPECT_FALSE(Writer().NumberText("01").Finish().has_value());
  EXPECT_FALSE(Writer().Finish().has_value());
  EXPECT_EQ(*Writer().Double(0.5).Finish(), "0.5");
}

}  // namespace
}  // namespace velmora::json
