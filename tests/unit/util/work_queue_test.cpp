// The bounded work queue: order, refusal when full with the count of a
// flood, and a stop that ends waits and waits for the item in hand.
#include "kiv/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kiv/time.h"

namespace {

// Polls cond every few ms for up to 10 s.
template <typename Cond>
bool eventually(Cond cond) {
  // Up to 2000 polls of 5 ms each give the 10 s bound. The check after the loop lets a condition
  // that turns true during the last sleep still count.
  for (int i = 0; i < 2000 && !cond(); ++i) kiv::sleep_ms(5);
  return cond();
}

TEST(WorkQueue, TakesInOrderAndRefusesWhenFullCountingTheFlood) {
  kiv::WorkQueue<std::string> q(2);
  // Starts at a value push never writes. The checks below can then tell a count left untouched
  // from one that was written.
  size_t refused = 99;
  EXPECT_TRUE(q.push("a", &refused));
  EXPECT_EQ(refused, 99u) << "untouched for a queued item";
  EXPECT_TRUE(q.push("b"));
  // Capacity 2 is filled by "a" and "b", so "c" is refused and becomes the first refusal counted.
  EXPECT_FALSE(q.push("c", &refused));
  EXPECT_EQ(refused, 1u) << "the first of a flood";
  EXPECT_FALSE(q.push("d", &refused));
  EXPECT_EQ(refused, 2u);
  EXPECT_EQ(q.size(), 2u);

  std::string item;
  // take also reports the refusal count, and the expectations show it as 0 while items remain
  // behind the one taken.
  ASSERT_TRUE(q.take(item, &refused));
  EXPECT_EQ(item, "a");
  EXPECT_EQ(refused, 0u) << "not empty yet";
  // Each take is paired with a done for the item in hand, as the worker threads below also do.
  q.done();
  // The take of "a" made room, so "e" is accepted without ending the flood count of 2 ("c" and
  // "d").
  EXPECT_TRUE(q.push("e"));
  ASSERT_TRUE(q.take(item, &refused));
  EXPECT_EQ(item, "b");
  EXPECT_EQ(refused, 0u);
  ASSERT_TRUE(q.take(item, &refused));
  EXPECT_EQ(item, "e");
  EXPECT_EQ(refused, 2u) << "reported when the queue runs empty";
  // Two done calls match the takes of "b" and "e", so no item is left in hand.
  q.done();
  q.done();

  // The queue is empty again, so "f" and "g" fill both slots before "h" is tried.
  EXPECT_TRUE(q.push("f"));
  EXPECT_TRUE(q.push("g"));
  EXPECT_FALSE(q.push("h", &refused));
  EXPECT_EQ(refused, 1u) << "the count started again";
}

TEST(WorkQueue, StopEndsABlockedTakeAndRefusesLaterPushes) {
  kiv::WorkQueue<int> q(4);
  std::atomic<int> result{-1};
  std::thread taker([&] {
    int item = 0;
    result = q.take(item) ? 1 : 0;
  });
  kiv::sleep_ms(20);  // most likely blocked by now; either way the stop ends it
  // No item is in hand, so stop reports true whether or not the taker was already waiting.
  EXPECT_TRUE(q.stop());
  taker.join();
  // A take ended by stop returns false, so the thread stores 0.
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(q.push(1));
  int item = 0;
  EXPECT_FALSE(q.take(item));
}

TEST(WorkQueue, StopWaitsForTheItemInHandUpToItsLimit) {
  kiv::WorkQueue<int> q(4);
  std::atomic<bool> taken{false}, release{false};
  std::thread worker([&] {
    int item = 0;
    while (q.take(item)) {
      taken = true;
      while (!release) kiv::sleep_ms(1);
      q.done();
    }
  });
  ASSERT_TRUE(q.push(7));
  ASSERT_TRUE(eventually([&] { return taken.load(); }));
  // With a limit of 0, stop does not wait for the held item and reports false.
  EXPECT_FALSE(q.stop(0)) << "the worker still holds its item";
  std::thread releaser([&] {
    kiv::sleep_ms(20);
    release = true;
  });
  // The releaser lets the worker call done after about 20 ms, well inside the limit. The worker's
  // next take then returns false, which ends its loop so the join below returns.
  EXPECT_TRUE(q.stop(60000));
  releaser.join();
  worker.join();
}

TEST(WorkQueue, ManyProducersLoseNothingThatWasAccepted) {
  kiv::WorkQueue<int> q(64);
  std::atomic<long> sum_accepted{0}, sum_taken{0};
  std::thread consumer([&] {
    int item = 0;
    while (q.take(item)) {
      sum_taken += item;
      q.done();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= 2000; ++i) {
        // The value p * 10000 + i keeps each producer's items apart, since i stays at most 2000.
        // Only accepted pushes are summed, because the 64-slot queue may refuse some.
        if (q.push(p * 10000 + i)) sum_accepted += p * 10000 + i;
      }
    });
  }
  for (auto& t : producers) t.join();
  // Only sums are compared, after the consumer has drained the queue. Stopping before then could
  // end the consumer with items still queued.
  ASSERT_TRUE(eventually([&] { return q.size() == 0 && sum_taken == sum_accepted; }));
  q.stop(60000);
  consumer.join();
  EXPECT_EQ(sum_taken.load(), sum_accepted.load());
}

}  // namespace
