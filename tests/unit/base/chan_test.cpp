#include "base/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/event.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BoundedQueueOperations) {
  base::Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3)) << "full";
  EXPECT_FALSE(ch.send_for(3, 20ms)) << "full for the whole timeout";
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_TRUE(ch.send_for(3, 20ms));
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.recv_for(10ms), 3);
  EXPECT_EQ(ch.recv_for(10ms), std::nullopt);
}

TEST(ChanTest, BlockedSendEndsOnStopOrWhenTaken) {
  base::Chan<int> ch(1);
  base::Event stop;
  ASSERT_TRUE(ch.try_send(1));

  std::thread taker([&] { EXPECT_EQ(ch.recv(), 1); });
  EXPECT_TRUE(ch.send(2, stop)) << "room appears when the taker takes";
  taker.join();

  std::atomic<bool> result{true};
  std::thread sender([&] { result = ch.send(3, stop); });
  stop.Set();
  sender.join();
  EXPECT_FALSE(result) << "stop abandons the hand-over";
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  base::Chan<std::string> ch(4);
  ch.try_send("a");
  ch.close();
  EXPECT_FALSE(ch.try_send("b"));
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  base::Chan<int> ch(8);
  base::Event stop;
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i, stop));
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      while (auto v = ch.recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  ch.close();
  for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(EventTest, OneShotBroadcast) {
  base::Event ev;
  EXPECT_FALSE(ev.WaitFor(5ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      ev.Wait();
      ++woken;
    });
  EXPECT_TRUE(ev.Set());
  EXPECT_FALSE(ev.Set()) << "only the first Set raises it";
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

TEST(SelectTest, TakesFromWhicheverIsReadyAndStops) {
  base::Chan<int> a(4);
  base::Chan<std::string> b(4);
  base::Event stop;
  std::vector<std::string> got;
  base::Select sel;
  sel.On(a, [&](std::optional<int> v) { got.push_back("a" + std::to_string(*v)); })
      .On(b, [&](std::optional<std::string> v) { got.push_back("b" + *v); });

  std::thread later([&] { b.try_send("x"); });
  EXPECT_EQ(sel.Wait(stop), base::Select::Outcome::kReceived);
  later.join();
  ASSERT_EQ(got, std::vector<std::string>{"bx"});

  EXPECT_EQ(sel.WaitUntil(&stop, std::chrono::steady_clock::now() + 10ms),
            base::Select::Outcome::kTimeout);
  std::thread stopper([&] { stop.Set(); });
  EXPECT_EQ(sel.Wait(stop), base::Select::Outcome::kStopped);
  stopper.join();
}

TEST(SelectTest, NoReadyInputStarvesAnother) {
  // Both channels are always full: a fair choice serves both about equally.
  base::Chan<int> a(1), b(1);
  base::Event stop;
  int from_a = 0, from_b = 0;
  base::Select sel;
  sel.On(a, [&](std::optional<int>) { ++from_a; }).On(b, [&](std::optional<int>) { ++from_b; });
  for (int i = 0; i < 2000; ++i) {
    a.try_send(1);
    b.try_send(2);
    ASSERT_EQ(sel.Wait(stop), base::Select::Outcome::kReceived);
  }
  EXPECT_GT(from_a, 800);
  EXPECT_GT(from_b, 800);
}

TEST(SelectTest, ConcurrentSendersAllDelivered) {
  base::Chan<int> a(2), b(2);
  base::Event stop;
  constexpr int kEach = 3000;
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.send(i, stop));
  });
  std::thread pb([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(b.send(i, stop));
  });
  int next_a = 0, next_b = 0;
  base::Select sel;
  sel.On(a, [&](std::optional<int> v) { EXPECT_EQ(*v, next_a++); })
      .On(b, [&](std::optional<int> v) { EXPECT_EQ(*v, next_b++); });
  while (next_a + next_b < 2 * kEach) ASSERT_EQ(sel.Wait(stop), base::Select::Outcome::kReceived);
  pa.join();
  pb.join();
  EXPECT_EQ(next_a, kEach);
  EXPECT_EQ(next_b, kEach);
}

}  // namespace
