#include "internal/launchproto/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::launchproto {
namespace {

// Hands out the input in pieces of the given size, then the end (or an error).
ReadFn Source(std::string input, std::size_t piece, std::optional<base::Error> fail = {}) {
  return [input = std::move(input), piece, fail,
          at = std::size_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    if (at == input.size()) {
      if (fail) return base::Fail(*fail);
      return std::size_t{0};
    }
    const std::size_t n = std::min({piece, buffer.size(), input.size() - at});
    std::copy_n(input.data() + at, n, buffer.data());
    at += n;
    return n;
  };
}

std::vector<std::string> AllLines(Reader& reader, base::Error* end) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      *end = line.error();
      return lines;
    }
    lines.push_back(*line);
  }
}

TEST(Reader, SplitsLinesInAnyPiecesAndDropsTheirEnds) {
  const std::string input = "{\"op\":\"stop\"}\r\n\nsecond\nlast without end\r";
  for (std::size_t piece : {1, 3, 512}) {
    Reader reader(Source(input, piece));
    base::Error end("none");
    const auto lines = AllLines(reader, &end);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"{\"op\":\"stop\"}", "", "second", "last without end"}))
        << piece;
    EXPECT_TRUE(base::Is(end, ErrEndOfInput)) << end.Message();
  }
}

TEST(Reader, TakesLinesOf511BytesAndRefusesLongerOnes) {
  const std::string longest(511, 'x');
  Reader fits(Source(longest + "\n" + longest + "\r\n", 100));
  EXPECT_EQ(fits.Next().value(), longest);
  // The carriage return counts towards the limit.
  auto second = fits.Next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrLineTooLong));
  // A refused line ends the reader.
  EXPECT_TRUE(base::Is(fits.Next().error(), ErrLineTooLong));

  Reader too_long(Source(longest + "x\n", 512));
  EXPECT_TRUE(base::Is(too_long.Next().error(), ErrLineTooLong));
}

TEST(Reader, PassesTheSourcesErrorsOnButNotHalfLines) {
  const base::Error deadline("i/o timeout");
  Reader reader(Source("whole\nhalf", 4, deadline));
  EXPECT_EQ(reader.Next().value(), "whole");
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::Is(next.error(), deadline));
}

TEST(Write, WritesOneLineInOneWrite) {
  std::vector<std::string> writes;
  const WriteFn sink = [&](std::string_view bytes) -> Result<void> {
    writes.emplace_back(bytes);
    return {};
  };
  ASSERT_TRUE(Write(sink, Event{.ev = "failed", .word = "bad_request"}));
  EXPECT_EQ(writes, std::vector<std::string>{"{\"ev\":\"failed\",\"word\":\"bad_request\"}\n"});

  // Too long: nothing is written.
  EXPECT_FALSE(Write(sink, Request{.op = std::string(600, 'a')}));
  EXPECT_EQ(writes.size(), 1U);

  const base::Error broken("broken pipe");
  const WriteFn failing = [&](std::string_view) -> Result<void> { return base::Fail(broken); };
  auto failed = Write(failing, Request{.op = "stop"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), broken));
}

TEST(Reader, ReadsBackWhatWriteWrote) {
  std::string wire;
  const WriteFn sink = [&](std::string_view bytes) -> Result<void> {
    wire += bytes;
    return {};
  };
  const Request longest{.op = std::string(502, 'o')};
  ASSERT_TRUE(Write(sink, longest));
  ASSERT_TRUE(Write(sink, Request{.op = "stop"}));
  EXPECT_EQ(wire.size(), 512U + 14U);
  Reader reader(Source(wire, 7));
  EXPECT_EQ(reader.Next().value(), Encode(longest).value().substr(0, 511));
  EXPECT_EQ(ParseRequest(reader.Next().value()).value(), Request{.op = "stop"});
}

}  // namespace
}  // namespace velmora::launchproto
