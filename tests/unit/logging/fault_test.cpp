/*
 * Checks what becomes of an exception that leaves a task. Guard catches it, logs a first line and
 * a stack, and hands it back as an exception_ptr, which is null when the task ends normally.
 * RunLoop logs in the same way but throws again, and RaiseAs throws a runtime_error with a new
 * text and the original nested inside. The FaultStyle sets the prefix and the stack's level, and
 * whether RunLoop raises the original or a name of its own. A test that runs several cases must
 * clear the shared capture between them.
 */
#include "logging/fault.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace logging {
namespace {

// GoogleTest builds a new fixture for each test, so the capture starts afresh with it.
class FaultTest : public ::testing::Test {
 protected:
  std::vector<testsupport::LogLine> Lines() const { return logs_.All(); }
  testsupport::LogCapture logs_;
};

// Has no std::exception base and so no what(): just a catch-all can stop it, and the log has to
// make do with "unknown fault".
struct NotAnException {};

TEST_F(FaultTest, AFaultIsLoggedWithItsStackAndHandedBackUnchanged) {
  struct Case {
    const char* what;
    std::function<void()> task;
    FaultStyle style;
    const char* first_line;
    Level stack_level;
  };
  const Case cases[] = {
      {"std exception",
       [] { throw std::out_of_range("index out of range"); },
       {},
       "panic in loop.name: index out of range",
       Level::kError},
      {"anything else",
       [] { throw NotAnException{}; },
       {},
       "panic in loop.name: unknown fault",
       Level::kError},
      {"hub core style", [] { throw std::runtime_error("boom"); }, kHubCoreFault,
       "[tess] panic in loop.name: boom", Level::kInfo},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    std::exception_ptr fault = Guard("loop.name", c.task, c.style);
    ASSERT_TRUE(fault) << c.what;
    const auto lines = Lines();
    // Stops the test on any other count, as the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[0].level, Level::kError) << c.what;
    EXPECT_EQ(lines[0].message, c.first_line) << c.what;
    EXPECT_EQ(lines[1].level, c.stack_level) << c.what;
    EXPECT_FALSE(lines[1].message.empty()) << c.what << ": the stack";
  }
  // The original object, not a copy of its text: its type survives.
  std::exception_ptr fault = Guard("x", [] { throw std::out_of_range("r"); });
  EXPECT_THROW(std::rethrow_exception(fault), std::out_of_range);
}

TEST_F(FaultTest, ATaskThatEndsNormallyLogsNothing) {
  int ran = 0;
  EXPECT_FALSE(Guard("x", [&] { ++ran; }));
  RunLoop("x", [&] { ++ran; });
  // Shows that both tasks did run, so the empty log isn't the result of a skipped task.
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(FaultTest, RunLoopRaisesTheOriginalFaultAgain) {
  EXPECT_THROW(RunLoop("Notif.StartReceiving", [] { throw std::out_of_range("boom"); }),
               std::out_of_range);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "panic in Notif.StartReceiving: boom");
}

TEST_F(FaultTest, RaiseAsKeepsTheOriginalNestedInside) {
  std::exception_ptr fault = Guard("x", [] { throw std::out_of_range("the cause"); });
  try {
    RaiseAs(fault, "printStackOnRecover");
    // Reached just when RaiseAs comes back. FAIL records the failure and leaves the test without
    // throwing, so the handler below doesn't see it.
    FAIL() << "RaiseAs returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "printStackOnRecover");
    // rethrow_if_nested does nothing for an exception that carries none, so this fails too if the
    // cause was lost.
    EXPECT_THROW(std::rethrow_if_nested(e), std::out_of_range);
  }
}

TEST_F(FaultTest, RunLoopInTheHubCoreStyleRaisesItsOwnNameWithTheFaultInside) {
  try {
    RunLoop(
        "runMainLoop", [] { throw std::out_of_range("the cause"); }, kHubCoreFault);
    // out_of_range is a logic_error, not a runtime_error: a cause raised again unwrapped would
    // miss the handler below and fail the test.
    FAIL() << "RunLoop returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "printStackOnRecover");
    EXPECT_THROW(std::rethrow_if_nested(e), std::out_of_range);
  }
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].message, "[tess] panic in runMainLoop: the cause");
}

// A handler's fault passes the event loop's own guard on its way out of the thread: it is
// reported once, by the handler's guard, with the handler's name.
TEST_F(FaultTest, AFaultLoggedByAnInnerGuardIsNotLoggedAgainByTheLoopAroundIt) {
  struct Case {
    const char* what;
    FaultStyle inner;
    const char* first_line;
  };
  // In the second case a different exception object leaves the inner loop, with the fault nested
  // in it. The outer loop must recognise that one as already reported too.
  const Case cases[] = {
      {"raised again unchanged", {}, "panic in webSockets: boom"},
      {"raised again as its own name", kHubCoreFault, "[tess] panic in webSockets: boom"},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    EXPECT_ANY_THROW(RunLoop("messageDispatcher", [&] {
      RunLoop(
          "webSockets", [] { throw std::runtime_error("boom"); }, c.inner);
    })) << c.what;
    const auto lines = Lines();
    // Had the outer loop reported the fault as well, there would be four lines.
    ASSERT_EQ(lines.size(), 2u) << c.what << ": the first line and one stack";
    EXPECT_EQ(lines[0].message, c.first_line) << c.what;
  }
  // A new fault of the loop itself is still its own to report.
  logs_.Clear();
  // Runs after faults that were already reported, so whatever marks those must not silence a new
  // one.
  EXPECT_ANY_THROW(RunLoop("messageDispatcher", [] { throw std::runtime_error("later"); }));
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines()[0].message, "panic in messageDispatcher: later");
}

}  // namespace
}  // namespace logging
