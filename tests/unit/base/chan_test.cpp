/*
 * Exercises a bounded channel and a one-shot event, first step by step and then between threads. A
 * send waits for room and a receive waits for an item; the event passed to them is the signal that
 * ends a wait early. Closing the channel refuses new items but lets the queued ones out, after
 * which a receive returns an empty optional.
 */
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
  // The refused 3 must not slip into the queue; the receives below would show it as an extra item.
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

  // Whichever thread gets ahead, the taker receives 1, because 2 can only enter once 1 has left.
  std::thread taker([&] { EXPECT_EQ(ch.recv(), 1); });
  EXPECT_TRUE(ch.send(2, stop)) << "room appears when the taker takes";
  taker.join();

  // It starts as true so that the false checked below can only come from the send.
  std::atomic<bool> result{true};
  std::thread sender([&] { result = ch.send(3, stop); });
  // The 2 still fills the channel, so this send cannot succeed. Stop may be set before or during
  // its wait, and both must end it.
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
      // Producer p sends p * 2000 + 1 to p * 2000 + 2000, so together they send 1 to 8000 once
      // each.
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
  // Closing waits until the producers are done, since a closed channel refuses sends. It is also
  // what ends the consumers' loops.
  ch.close();
  for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  // The sum of 1 to 8000 is 32004000. It catches a lost item made up for by a doubled one, which
  // the count alone would miss.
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
  // Some waiters may not have reached Wait yet; the event stays set, so they pass too.
  EXPECT_TRUE(ev.Set());
  EXPECT_FALSE(ev.Set()) << "only the first Set raises it";
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

// Senders that wait for room, on both ends of a small channel: nothing lost, nothing doubled,
// each sender's items in its own order.
TEST(ChanTest, ConcurrentSendersAllDelivered) {
  struct Item {
    int sender;
    int n;
  };
  base::Chan<Item> ch(2);
  base::Event stop;
  constexpr int kEach = 3000;
  auto send = [&](int sender) {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send(Item{sender, i}, stop));
  };
  std::thread pa(send, 0);
  std::thread pb(send, 1);
  // The next number expected from each sender; how the two senders interleave is left open.
  int next[2] = {0, 0};
  for (int got = 0; got < 2 * kEach; ++got) {
    std::optional<Item> item = ch.recv(stop);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->n, next[item->sender]++);
  }
  pa.join();
  pb.join();
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
}

}  // namespace
