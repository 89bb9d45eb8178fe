// Buffer queues: order, packing, blocking pops woken by pushes and
// interrupts, user release, and a stress run of buffers crossing threads.
#include "zlb/buffers/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/pool.h"

namespace zb = zlb::buffers;

namespace {

// Drives a queue through handles over a small pool of 14 buffers and checks the texts that come
// out, the state of the handles and the number of free buffers. The fixture's put() and drain()
// move texts in and out, and free_buffers() finds leaks by reading the pool's printed statistics.
// Tests that block start a reader thread, pause, act on the queue and join before they look at the
// results. The stress test builds its own pool and queues and checks the byte stream of three
// producer and consumer pairs.
zb::pool_setup const rows[] = {{64, 8}, {512, 4}, {2048, 2}, {-1, 0}};

class Queue : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the queue and the handles go while the pool still
  // exists.
  zb::pool pool{"t", rows};
  zb::queue q{pool};
  zb::handle in{pool};
  zb::handle out{pool};

  // The push takes the buffer out of the handle, so the handle can be filled again by the next
  // call.
  void put(std::string const& text, bool front = false) {
    in.copy(text.data(), static_cast<int>(text.size()));
    if (front)
      q.push_front(in);
    else
      q.push_back(in);
  }

  static std::string text(zb::handle& h) {
    return std::string(reinterpret_cast<char*>(h[0]), static_cast<std::size_t>(h.get_data_fill()));
  }

  // The queued texts, front to back, taken off the queue.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (q.try_pop_front(out)) all.push_back(text(out));
    return all;
  }

  // Sums the free counts of all buckets; buffers held by a handle or a queue are missing from it.
  // In "pool 0: size 64: 8 / 8" the search skips the size and stoi reads the first 8, stopping at
  // the space.
  int free_buffers() {
    std::ostringstream s;
    pool.print_stats(s);
    int total = 0;
    std::string line;
    std::istringstream in(s.str());
    while (std::getline(in, line)) {
      auto at = line.find(": ", line.find(": size ") + 7);
      total += std::stoi(line.substr(at + 2));
    }
    return total;
  }
};

TEST_F(Queue, PushEmptiesTheHandleAndPopsTakeEitherEnd) {
  put("b");
  EXPECT_THROW(in.get_data_size(), zb::error);
  put("c");
  put("a", true);
  in.release();
  q.push_back(in);  // no buffer: nothing queued
  // This counts bytes and the statistics below count buffers; both are 3 because each text is one
  // byte long.
  EXPECT_EQ(q.size_in_bytes(), 3);
  std::ostringstream s;
  q.print_stats(s);
  EXPECT_EQ(s.str(), "buffers queue: size 3\n");
  ASSERT_TRUE(q.try_pop_back(out));
  EXPECT_EQ(text(out), "c");
  ASSERT_TRUE(q.pop_back(out, 1000));
  EXPECT_EQ(text(out), "b");
  ASSERT_TRUE(q.pop_front(out, 1000));
  EXPECT_EQ(text(out), "a");
  // A failed pop has already released what the handle held, so "a" is back in the pool too and all
  // 8 + 4 + 2 buffers are free.
  EXPECT_FALSE(q.try_pop_front(out));
  EXPECT_THROW(out.get_data_fill(), zb::error);
  EXPECT_EQ(free_buffers(), 14);
}

TEST_F(Queue, PackedPushFillsTheLastBufferFirst) {
  struct {
    char const* what;
    int last_fill;  // bytes already in the last queued buffer (capacity 64), -1 for none
    int add;
    bool whole_only;
    std::vector<int> fills;  // queued fills afterwards
    int free_after;
  } cases[] = {
      {"spills over", 60, 10, false, {64, 6}, 12},
      {"whole only", 60, 10, true, {60, 10}, 12},
      {"fits", 20, 10, false, {30}, 13},
      {"fits whole", 54, 10, true, {64}, 13},
      {"empty queue", -1, 10, false, {10}, 13},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expect;
    if (c.last_fill >= 0) {
      put(std::string(c.last_fill, 'o'));
      expect = std::string(c.last_fill, 'o');
    }
    std::string add;
    // Distinct digits after a run of 'o' make a lost, doubled or swapped byte visible in the
    // joined text.
    for (int i = 0; i < c.add; ++i) add += static_cast<char>('0' + i);
    expect += add;
    in.copy(add.data(), c.add);
    q.packed_push_back(in, c.whole_only);
    // The handle ends up empty on both paths, whether its buffer was queued or was merged away and
    // released.
    EXPECT_THROW(in.get_data_size(), zb::error);
    EXPECT_EQ(free_buffers(), c.free_after);
    std::vector<int> fills;
    std::string all;
    for (auto const& t : drain()) {
      fills.push_back(static_cast<int>(t.size()));
      all += t;
    }
    out.release();
    EXPECT_EQ(fills, c.fills);
    EXPECT_EQ(all, expect);  // bytes keep their order
  }
}

TEST_F(Queue, PopTimesOutEmptyHanded) {
  // The pop releases this buffer before it waits, so a time-out cannot leave old data in the
  // handle.
  out.copy("stale", 5);
  EXPECT_FALSE(q.pop_front(out, 20000));
  EXPECT_THROW(out.get_data_fill(), zb::error);
  EXPECT_FALSE(q.pop_back(out, 20000));
}

TEST_F(Queue, BlockedReaderWokenByAPushFromAnotherThread) {
  for (bool back : {false, true}) {
    std::atomic<bool> got{false};
    std::string seen;
    // A time-out of 0 waits without limit, so only the push can end the wait. The plain string is
    // read after join(), which orders the two threads.
    std::thread reader([&] {
      zb::handle h(pool);
      got = back ? q.pop_back(h, 0) : q.pop_front(h, 0);
      if (got) seen = text(h);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put("data");
    reader.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(seen, "data");
  }
}

TEST_F(Queue, InterruptReleasesABlockedReaderWithFalse) {
  for (int how = 0; how < 2; ++how) {
    // Starts at -1 so that a pop that returned false differs from one that never finished.
    std::atomic<int> result{-1};
    std::thread reader([&] {
      zb::handle h(pool);
      result = q.pop_front(h, 0) ? 1 : 0;
    });
    // Gives the reader time to start waiting. A waiting reader uses the interrupt up, while one
    // that pop_front finds on entry stays pending and would refuse the later pop of "after".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (how == 0)
      q.interrupt();
    else
      q.release_all();
    reader.join();
    EXPECT_EQ(result, 0);
    // The blocked reader took the interrupt: the next pop waits normally.
    put("after");
    ASSERT_TRUE(q.pop_front(out, 1000000));
    EXPECT_EQ(text(out), "after");
    q.reset();
  }
}

TEST_F(Queue, PendingInterruptRefusesPopFrontUntilReset) {
  put("a");
  put("b");
  q.interrupt();
  // Refused although two buffers are queued, and refused again, because the check on entry does
  // not clear the interrupt.
  EXPECT_FALSE(q.pop_front(out, 1000000));
  EXPECT_FALSE(q.pop_front(out, 1000000));
  // pop_back notices it only on an empty queue.
  ASSERT_TRUE(q.pop_back(out, 1000000));
  EXPECT_EQ(text(out), "b");
  q.reset();
  ASSERT_TRUE(q.pop_front(out, 1000000));
  EXPECT_EQ(text(out), "a");
  // The queue is empty now, so pop_back has to wait and the interrupt ends that wait.
  q.interrupt();
  EXPECT_FALSE(q.pop_back(out, 1000000));
}

TEST_F(Queue, ReleaseAllGivesEveryBufferBack) {
  put("a");
  put("b");
  put(std::string(1000, 'x'));
  EXPECT_EQ(free_buffers(), 11);
  q.release_all();
  EXPECT_EQ(free_buffers(), 14);
  EXPECT_EQ(q.size_in_bytes(), 0);
  // Pushing to the empty queue signals new data only when no interrupt is pending, so this push
  // does not hide the one from release_all.
  put("c");
  EXPECT_FALSE(q.pop_front(out, 1000000));  // interrupted by release_all
}

TEST_F(Queue, AppendMovesEverythingInOrderAndWakesTheReader) {
  zb::queue other(pool);
  for (auto t : {"1", "2", "3"}) {
    in.copy(t, 1);
    other.push_back(in);
  }
  std::atomic<bool> got{false};
  std::thread reader([&] {
    zb::handle h(pool);
    got = q.pop_front(h, 0);
    // Puts "1" back at the front, so the drained order is complete whenever the reader ran.
    if (got) q.push_front(h);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.append(other);
  reader.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(drain(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(other.try_pop_front(out));
}

TEST_F(Queue, FindAndReleaseUserTakesOnlyMatchingBuffers) {
  // Each k row fails exactly one condition: k1 on the flags, since 0x4 shares no bit with 0x3, k2
  // on the second user and k3 on the first. The matches lie between them, so the walk must go on
  // correctly after a removal.
  struct {
    char const* text;
    int a, b;
    unsigned long flags;
  } queued[] = {{"k1", 1, 1, 0x4}, {"x1", 1, 1, 0x3}, {"k2", 1, 2, 0x1}, {"x2", 1, 1, 0x1}, {"k3", 2, 1, 0x1}};
  for (auto const& e : queued) {
    in.copy(e.text, 2);
    in.set_users(e.a, e.b);
    in.set_flags(e.flags);
    q.push_back(in);
  }
  // Users (1, 1) with a flag of 0x3: "x1" and "x2"; of those only "x1" has 0x2.
  EXPECT_EQ(q.find_and_release_user(1, 1, 0x3, 0x2), 1);
  EXPECT_EQ(q.size_in_bytes(), 6);
  EXPECT_EQ(drain(), (std::vector<std::string>{"k1", "k2", "k3"}));
  out.release();
  EXPECT_EQ(free_buffers(), 14);
}

// Producers and consumers on their own queues share one small pool; every
// byte arrives in order and every buffer ends up back in its bucket.
TEST(QueueStress, BuffersCrossThreadsAndGoBackOnce) {
  zb::pool_setup const small[] = {{16, 6}, {64, 6}, {256, 3}, {-1, 0}};
  zb::pool pool("stress", small);
  constexpr int pairs = 3;
  constexpr long bytes = 30000;
  std::vector<std::unique_ptr<zb::queue>> queues;
  for (int i = 0; i < pairs; ++i) queues.push_back(std::make_unique<zb::queue>(pool));
  std::atomic<int> errors{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      zb::handle h(pool);
      unsigned seed = 12345u + i;
      long sent = 0;
      while (sent < bytes) {
        seed = seed * 1103515245u + 12345u;
        // Sizes run from 1 to 200; the next line trims the last one so that exactly 30000 bytes
        // are sent.
        int n = 1 + static_cast<int>((seed >> 16) % 200);
        n = static_cast<int>(std::min<long>(n, bytes - sent));
        // A smaller buffer is accepted, so the capacity decides how much goes out: a request for
        // 200 that gets a 16-byte buffer sends 16, and the rest follows in later rounds.
        h.request(n, true);
        int cap;
        try {
          cap = h.get_data_size();
        } catch (zb::error const&) {
          std::this_thread::yield();  // pool exhausted for now
          continue;
        }
        n = std::min(n, cap);
        // The value depends on the position in the stream. As 251 divides none of the sizes 16, 64
        // and 256, a lost full buffer shifts the pattern and shows up.
        for (int k = 0; k < n; ++k) *h[k] = static_cast<unsigned char>((sent + k) % 251);
        h.set_data_fill(n);
        h.set_users(i, 0);
        sent += n;
        // Pair 1 packs and the others do not, and a seed bit varies whole_only. Packing keeps the
        // user check valid, since each queue carries one user only.
        if (i % 2)
          queues[i]->packed_push_back(h, (seed & 0x100) != 0);
        else
          queues[i]->push_back(h);
      }
    });
    threads.emplace_back([&, i] {
      zb::handle h(pool);
      long got = 0;
      while (got < bytes) {
        // Thirty seconds leave room for a slow run, yet a lost wake-up ends as a failure and not
        // as a hang.
        if (!queues[i]->pop_front(h, 30000000)) {
          ADD_FAILURE() << "pop failed after " << got;
          ++errors;
          return;
        }
        if (h.get_user_a() != i) ++errors;
        for (int k = 0; k < h.get_data_fill(); ++k)
          if (*h[k] != static_cast<unsigned char>((got + k) % 251)) {
            ADD_FAILURE() << "byte " << got + k << " of " << i;
            ++errors;
            return;
          }
        got += h.get_data_fill();
        h.release();
      }
    });
  }
  // Reads the statistics and walks the queues while buffers move, to put the locking under load;
  // the values are not checked.
  std::thread watcher([&] {
    while (!done) {
      std::ostringstream s;
      pool.print_stats(s);
      for (auto& q : queues) q->size_in_bytes();
      std::this_thread::yield();
    }
  });
  // Producers and consumers end first, then the watcher, so the statistics below are final.
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(errors, 0);

  std::ostringstream s;
  pool.print_stats(s);
  std::istringstream lines(s.str());
  std::string line;
  int bucket = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    // Every buffer is free again and was given back as often as it was taken.
    std::string count = std::to_string(small[bucket].count);
    EXPECT_NE(line.find(": " + count + " / " + count + " "), std::string::npos);
    auto req = std::stol(line.substr(line.find("requests: ") + 10));
    auto rel = std::stol(line.substr(line.find("releases: ") + 10));
    EXPECT_EQ(req, rel);
    // Shows that the run used each bucket; equal counts of zero would prove nothing.
    EXPECT_GT(req, 0);
    ++bucket;
  }
  // Without this, empty statistics would skip the loop and pass.
  EXPECT_EQ(bucket, 3);
}

}  // namespace
