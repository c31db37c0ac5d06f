/*
 * Checks that wrapping an error extends its text and keeps its causes recognisable, and that an
 * empty error means success.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include "base/gofmt.hpp"

namespace {

TEST(ErrorTest, WrappingKeepsTextAndIdentity) {
  const base::Error sentinel = base::Error::New("ignore");
  // The same text from a second New, so only identity can tell the two apart.
  const base::Error twin = base::Error::New("ignore");
  base::Error wrapped = base::Errorf("outer %s: %w", "x", sentinel);
  base::Error twice = base::Errorf("top: %w", wrapped);

  EXPECT_EQ(twice.text(), "top: outer x: ignore");
  EXPECT_TRUE(twice.Is(sentinel));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_FALSE(twice.Is(twin)) << "sentinels compare by identity, not text";
  EXPECT_FALSE(base::Errorf("plain %v", sentinel).Is(sentinel)) << "%v does not wrap";
  EXPECT_EQ(wrapped.cause(), sentinel);
}

TEST(ErrorTest, EmptyErrorIsSuccess) {
  base::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  base::Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
  base::Result<int> bad = base::Error::New("no");
  // An Error is true when something failed, a Result when it holds a value.
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no");
}

}  // namespace
