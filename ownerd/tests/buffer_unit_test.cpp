// SPDX-License-Identifier: BSD-2-Clause
// The bounded buffer between threads: blocking at full and empty, order,
// and many producers and consumers at once.
#include "buffer.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.hpp"
#include "wrappers.hpp"

namespace {

void* item(long n) { return reinterpret_cast<void*>(n); }
long number(void* p) { return reinterpret_cast<long>(p); }

}  // namespace

TEST(BoundedBuffer, RefusesASizeThatCouldNeverPassAnItem) {
  for (int size : {0, -1}) {
    bounded_buffer b;
    errno = 0;
    EXPECT_EQ(buffer_create(&b, size), -1) << size;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(BoundedBuffer, KeepsOrderAndComesBackToItsStartAfterSizeRoundTrips) {
  bounded_buffer b;
  ASSERT_EQ(buffer_create(&b, 3), 0);
  // Interleavings of puts and gets; a null pointer is an item like any other.
  buffer_put(&b, item(1));
  buffer_put(&b, nullptr);
  EXPECT_EQ(number(buffer_get(&b)), 1);
  buffer_put(&b, item(3));
  EXPECT_EQ(buffer_get(&b), nullptr);
  EXPECT_EQ(number(buffer_get(&b)), 3);
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(b.in, 0);
  EXPECT_EQ(b.out, 0);
  for (long n = 10; n < 13; ++n) buffer_put(&b, item(n));
  EXPECT_EQ(b.count, 3);
  for (long n = 10; n < 13; ++n) EXPECT_EQ(number(buffer_get(&b)), n);
  EXPECT_EQ(b.in, 0);
  EXPECT_EQ(b.out, 0);
  s_free(b.slots);
}

TEST(BoundedBuffer, PutWaitsWhileFullAndGetWhileEmpty) {
  bounded_buffer b;
  ASSERT_EQ(buffer_create(&b, 1), 0);
  buffer_put(&b, item(1));
  std::atomic<bool> second_in{false};
  std::atomic<pid_t> producer_tid{0};
  std::thread producer([&] {
    producer_tid = gettid();
    buffer_put(&b, item(2));
    second_in = true;
  });
  EXPECT_TRUE(testing_support::wait_asleep(producer_tid));
  EXPECT_FALSE(second_in);
  EXPECT_EQ(number(buffer_get(&b)), 1);
  producer.join();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(number(buffer_get(&b)), 2);

  // Several getters wait on an empty buffer; each put releases one of them.
  // Settled: every getter has either taken an item or sleeps waiting for one.
  std::atomic<int> released{0};
  std::atomic<pid_t> tids[3] = {};
  std::atomic<bool> done[3] = {};
  auto settled = [&] {
    for (int i = 0; i < 3; ++i)
      if (!done[i] && !testing_support::wait_asleep(tids[i]) && !done[i]) return false;
    return true;
  };
  std::vector<std::thread> getters;
  for (int i = 0; i < 3; ++i)
    getters.emplace_back([&, i] {
      tids[i] = gettid();
      (void)buffer_get(&b);
      released.fetch_add(1);
      done[i] = true;
    });
  EXPECT_TRUE(settled());
  EXPECT_EQ(released, 0);
  for (int i = 1; i <= 3; ++i) {
    buffer_put(&b, item(i));
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (released < i && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_TRUE(settled());
    EXPECT_EQ(released, i);
  }
  for (auto& t : getters) t.join();
  s_free(b.slots);
}

TEST(BoundedBuffer, ManyProducersAndConsumersPassEveryItemOnceInOrder) {
  constexpr int producers = 8, consumers = 8, per_producer = 5000;
  bounded_buffer b;
  ASSERT_EQ(buffer_create(&b, 4), 0);
  // An item carries its producer and its sequence number; each consumer
  // must see every producer's items in increasing order.
  std::vector<std::thread> threads;
  std::vector<std::vector<long>> seen(consumers);
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < producers * per_producer / consumers; ++i) seen[c].push_back(number(buffer_get(&b)));
    });
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (long i = 1; i <= per_producer; ++i) buffer_put(&b, item(p * 1000000L + i));
    });
  for (auto& t : threads) t.join();

  for (const auto& list : seen) ASSERT_EQ(list.size(), size_t{producers * per_producer / consumers});
  std::vector<long> total(producers, 0);
  for (const auto& list : seen) {
    std::vector<long> last(producers, 0);
    for (long v : list) {
      long p = v / 1000000L, i = v % 1000000L;
      ASSERT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      total[p] += i;
    }
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(total[p], per_producer * (per_producer + 1L) / 2) << p;
  EXPECT_EQ(b.count, 0);
  s_free(b.slots);
}
