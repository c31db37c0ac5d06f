/*
 * Checks that Str gives a fixed word for each client status from 0 to 3, and "unknown=" plus the
 * number for 5 and -1.
 */
#include "tesselkit/tessel/client_status.hpp"

#include <gtest/gtest.h>

namespace tesselkit::tessel {
namespace {

TEST(ClientStatusTest, ClientStatusTexts) {
  struct Case {
    int value;
    const char* want;
  };
  const Case cases[] = {{0, "online"},    {1, "offline"},   {2, "broken"},
                        {3, "recovered"}, {5, "unknown=5"}, {-1, "unknown=-1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Str(static_cast<ClientStatus>(c.value)), c.want) << c.value;
  }
  EXPECT_EQ(Str(ClientStatus::kRecovered), "recovered");
}

}  // namespace
}  // namespace tesselkit::tessel
