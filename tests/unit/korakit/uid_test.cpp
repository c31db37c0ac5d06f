#include "korakit/uid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korakit {
namespace {

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Far more than one refill of the random bytes, so that the refills are covered too.
TEST(NewUIDTest, RandomVersion4InLowerCaseAndNeverTwice) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uid = NewUID();
    ASSERT_EQ(uid.size(), 36u) << uid;
    ASSERT_TRUE(std::regex_match(uid, kUuidV4)) << uid;
    ASSERT_TRUE(seen.insert(uid).second) << "twice: " << uid;
  }
}

// Each thread draws from bytes of its own: they must not repeat each other.
TEST(NewUIDTest, ThreadsGetDifferentUids) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : got) {
    for (const auto& uid : list) EXPECT_TRUE(seen.insert(uid).second) << "twice: " << uid;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A forked child starts with a copy of its parent's memory, unused random bytes included.
TEST(NewUIDTest, ForkedChildDoesNotRepeatItsParent) {
  (void)NewUID();  // the parent now holds bytes it has not used yet
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string uid = NewUID();
    const ssize_t n = ::write(fds[1], uid.data(), uid.size());
    ::_exit(n == static_cast<ssize_t>(uid.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[36];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, sizeof buf);
  const std::string child(buf, sizeof buf);
  const std::string parent = NewUID();
  EXPECT_TRUE(std::regex_match(child, kUuidV4)) << child;
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace korakit
