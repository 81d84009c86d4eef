#include "internal/media/direct/mdns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::media::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void putName(Bytes& out, std::string_view name) {
  while (!name.empty()) {
    const std::size_t dot = std::min(name.find('.'), name.size());
    out.push_back(static_cast<std::uint8_t>(dot));
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot));
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  out.push_back(0);
}

void putRecord(Bytes& out, const Bytes& owner, std::uint16_t type, std::uint16_t klass,
               const Bytes& data) {
  out.insert(out.end(), owner.begin(), owner.end());
  put16(out, type);
  put16(out, klass);
  out.insert(out.end(), {0, 0, 0, 120});
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

Bytes name(std::string_view text) {
  Bytes out;
  putName(out, text);
  return out;
}

// A response with the given counts of answers and additionals; records are appended after.
Bytes header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers,
             std::uint16_t additionals = 0) {
  Bytes out;
  put16(out, 0);
  put16(out, flags);
  put16(out, questions);
  put16(out, answers);
  put16(out, 0);
  put16(out, additionals);
  return out;
}

TEST(MdnsQuery, Encoding) {
  const auto query = EncodeMdnsQuery(0x1234, "Ab-1.local.");
  ASSERT_TRUE(query) << query.error().Message();
  const Bytes expected = {0x12, 0x34, 0,   0,   0,   1, 0,   0,   0,   0,   0,   0,  //
                          4,    'A',  'b', '-', '1', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1};
  EXPECT_EQ(*query, expected);
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("a..local"), std::string(".local"),
        std::string(64, 'x') + ".local", std::string(250, 'x') + ".local"}) {
    EXPECT_FALSE(EncodeMdnsQuery(0, bad)) << bad;
  }
  EXPECT_TRUE(EncodeMdnsQuery(0, std::string(63, 'x') + ".local"));
}

TEST(MdnsAnswers, TakesARecordsForTheNameOnly) {
  Bytes response = header(0x8400, 0, 4, 1);
  putRecord(response, name("Viewer-1.LOCAL"), 1, 0x8001, {10, 77, 0, 2});
  putRecord(response, name("other.local"), 1, 1, {10, 77, 0, 3});
  putRecord(response, name("viewer-1.local"), 28, 0x8001, Bytes(16, 1));  // AAAA
  putRecord(response, name("viewer-1.local"), 1, 3, {10, 77, 0, 4});      // class CH
  // Additional section, owner compressed: a pointer to the first record's name (offset 12).
  putRecord(response, {0xC0, 12}, 1, 1, {192, 168, 1, 20});
  EXPECT_EQ(ParseMdnsAnswers(response, "viewer-1.local."),
            (std::vector<IPv4>{{10, 77, 0, 2}, {192, 168, 1, 20}}));
  EXPECT_TRUE(ParseMdnsAnswers(response, "viewer-2.local").empty());
}

TEST(MdnsAnswers, SkipsQuestionsAndFollowsCompressedLabels) {
  Bytes response = header(0x8400, 1, 1);
  putName(response, "x.local");  // offset 12; "local" at 14
  put16(response, 1);
  put16(response, 1);
  putRecord(response, {1, 'y', 0xC0, 14}, 1, 1, {169, 254, 3, 4});
  EXPECT_EQ(ParseMdnsAnswers(response, "y.local"), (std::vector<IPv4>{{169, 254, 3, 4}}));
}

TEST(MdnsAnswers, MalformedGivesNothing) {
  Bytes good = header(0x8400, 0, 1);
  putRecord(good, name("v.local"), 1, 1, {10, 0, 0, 1});
  ASSERT_EQ(ParseMdnsAnswers(good, "v.local").size(), 1u);

  Bytes query = good;
  query[2] = 0;  // QR bit clear: a question, not an answer
  Bytes failed = good;
  failed[3] = 0x03;  // NXDOMAIN
  Bytes more = good;
  more[7] = 2;  // claims a second answer that is not there
  Bytes forward = header(0x8400, 0, 1);
  putRecord(forward, {0xC0, 40}, 1, 1, {10, 0, 0, 1});
  Bytes loop = header(0x8400, 0, 1);
  putRecord(loop, {0xC0, 12}, 1, 1, {10, 0, 0, 1});  // points at itself
  Bytes long_label = header(0x8400, 0, 1);
  putRecord(long_label, {0x40, 'v', 0}, 1, 1, {10, 0, 0, 1});
  for (const Bytes& bad : {Bytes{}, Bytes(11, 0), query, failed, more, forward, loop, long_label,
                           Bytes(good.begin(), good.end() - 1)}) {
    EXPECT_TRUE(ParseMdnsAnswers(bad, "v.local").empty());
  }
}

}  // namespace
}  // namespace velmora::media::direct
