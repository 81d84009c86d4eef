#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/secret.h"

namespace velmora::base {
namespace {

const Error kSentinel("the sentinel");
struct Payload {
  int code;
};

TEST(Error, IsLooksThroughWrapAndJoin) {
  const Error wrapped = Error::Wrap("read the file", kSentinel);
  EXPECT_EQ(wrapped.Message(), "read the file: the sentinel");
  const Error joined = Error::Join({Error("first"), Errorf("outer {}", wrapped)});
  EXPECT_EQ(joined.Message(), "first\nouter read the file: the sentinel");
  EXPECT_TRUE(Is(joined, kSentinel));
  // A look-alike with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("the sentinel"), kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
}

TEST(Error, AsFindsPayloadInsideWrapping) {
  const Error typed = Error::WithPayload("typed", Payload{7});
  const Error outer = Errorf("context: {}", Error::Join({Error("a"), typed}));
  const Payload* p = As<Payload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 7);
  EXPECT_EQ(As<Payload>(Error("plain")), nullptr);
}

TEST(Error, ErrorfPrintsWithoutWrappingPlainText) {
  const Error e = Errorf("n={} s={}", 3, kSentinel.Message());
  EXPECT_EQ(e.Message(), "n=3 s=the sentinel");
  EXPECT_FALSE(Is(e, kSentinel));
}

TEST(Secret, TakeWipesSourceAndComparesByContent) {
  std::string password = "hunter2";
  Secret s = Secret::Take(password);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(s.View(), "hunter2");
  const std::string same = "hunter2";
  EXPECT_TRUE(s.Equals(std::span(reinterpret_cast<const std::uint8_t*>(same.data()), same.size())));
  Secret moved = std::move(s);
  EXPECT_TRUE(s.Empty());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
  EXPECT_EQ(moved.Size(), 7u);
}

}  // namespace
}  // namespace velmora::base
