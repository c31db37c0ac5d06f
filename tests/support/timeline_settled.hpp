#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "timeline/timeline.hpp"

namespace testsupport {

/// Waits until the timeline's database thread has done what the calls before handed it; a
/// fatal failure when it has not within 10 s.
inline void Settled(timeline::Timeline& t) {
  ASSERT_TRUE(t.Settle(std::chrono::seconds(10))) << "timeline did not settle";
}

}  // namespace testsupport
