// The buffer pool and handles: bucket choice, exhaustion, statistics, the
// accessors' errors, copies, and that no memory is allocated once set up.
#include "zlb/buffers/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <vector>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/queue.h"

// Counts allocations of the test program so that a test can show a window
// without any.
namespace {
// Raised by the replaced operator new below, so it covers the whole program, the test library
// included; a test compares two readings of it.
std::atomic<long> allocations{0};
}

// Kept out of line so that the compiler does not pair an inlined free()
// with a new-expression and warn.
__attribute__((noinline)) void* operator new(std::size_t n) {
  ++allocations;
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced as well, so that memory from malloc goes back through free
// whichever form the compiler calls.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zb = zlb::buffers;

namespace {

// Each row gives a buffer size and how many of them; the row with -1 ends the table. That makes
// six buffers in all, and the tests below count on these small numbers to exhaust a bucket.
zb::pool_setup const rows[] = {{64, 3}, {512, 2}, {2048, 1}, {-1, 0}};

std::string stats(zb::pool const& p) {
  std::ostringstream s;
  p.print_stats(s);
  return s.str();
}

TEST(Pool, BucketsChosenBySize) {
  zb::pool p("t", rows);
  struct {
    int size, bucket, capacity;
  } cases[] = {{1, 0, 64}, {64, 0, 64}, {65, 1, 512}, {512, 1, 512}, {513, 2, 2048}, {2048, 2, 2048}, {3000, 2, 2048}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(p.choose_bucket(c.size), c.bucket);
    zb::handle h(p);
    h.request(c.size, false);
    EXPECT_EQ(h.get_data_size(), c.capacity);
  }
  EXPECT_EQ(p.largest_buffer(), 2048);

  zb::handle h(p);
  try {
    std::vector<unsigned char> big(3000, 1);
    // The pool offers its 2048 buffer, hold_at_least() finds it too small for 3000 and gives it
    // back, and copy() throws with the handle empty.
    h.copy(big.data(), 3000);
    ADD_FAILURE() << "no error";
  } catch (zb::error const& e) {
    std::ostringstream s;
    s << e;
    EXPECT_EQ(s.str(), "handle(copy(data)): buffer request failed");
  }
  EXPECT_THROW(h.get_data_size(), zb::error);  // left empty
}

TEST(Pool, ExhaustedBucketsFallBackUpwardsThenDownwardsOnRequest) {
  zb::pool p("t", rows);
  std::vector<std::unique_ptr<zb::handle>> held;
  // Each call adds a handle that stays in held, so its buffer remains out and the bucket drains
  // step by step. The result is the capacity received, or 0 when the handle stayed empty. The
  // handles live behind unique_ptr because they can be neither copied nor moved.
  auto take = [&](int size, bool smaller) {
    held.push_back(std::make_unique<zb::handle>(p));
    held.back()->request(size, smaller);
    try {
      return held.back()->get_data_size();
    } catch (zb::error const&) {
      return 0;
    }
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(10, false), 64);
  EXPECT_EQ(take(10, false), 512);   // bucket 0 exhausted
  EXPECT_EQ(take(600, false), 2048);
  EXPECT_EQ(take(600, false), 0);    // bucket 2 exhausted
  // One 512 buffer went to the fourth small request, so exactly one is left for this fall-back;
  // the three 64 ones are already out, which is why the next call gets nothing.
  EXPECT_EQ(take(600, true), 512);   // the last 512
  EXPECT_EQ(take(600, true), 0);     // nothing smaller left either
  // Destroying the handles returns every buffer, so a small request is served from bucket 0 again.
  held.clear();
  EXPECT_EQ(take(1, false), 64);
}

TEST(Pool, SmallerFallBackReachesTheSmallestBucket) {
  zb::pool p("t", rows);
  zb::handle a(p), b(p), c(p), d(p);
  a.request(2048, false);
  b.request(512, false);
  c.request(512, false);
  // The 2048 buffer and both 512 ones are out, so the search has to go down two buckets to reach
  // 64.
  d.request(600, true);
  EXPECT_EQ(d.get_data_size(), 64);
}

TEST(Pool, StatisticsCountRequestsAndReleases) {
  zb::pool p("ss", rows);
  {
    zb::handle a(p), b(p);
    a.request(10, false);
    b.request(100, false);
    a.release();
    a.request(10, false);
    // The first pair is free buffers out of the total: a holds one of three, hence 2 / 3. Its two
    // requests and one release are counted separately, so they differ by the one buffer still out.
    EXPECT_EQ(stats(p),
              "buffers pool: ss: pool 0: size 64: 2 / 3 requests: 2 releases: 1\n"
              "buffers pool: ss: pool 1: size 512: 1 / 2 requests: 1 releases: 0\n"
              "buffers pool: ss: pool 2: size 2048: 1 / 1 requests: 0 releases: 0\n");
  }
  EXPECT_EQ(stats(p),
            "buffers pool: ss: pool 0: size 64: 3 / 3 requests: 2 releases: 2\n"
            "buffers pool: ss: pool 1: size 512: 2 / 2 requests: 1 releases: 1\n"
            "buffers pool: ss: pool 2: size 2048: 1 / 1 requests: 0 releases: 0\n");
}

TEST(Pool, InitialisedOnceAndEmptyWithoutTable) {
  zb::pool p("late");
  // The handle is bound before the pool has any buffers and must work unchanged once the table
  // arrives.
  zb::handle h(p);
  h.request(10, false);
  EXPECT_THROW(h.get_data_fill(), zb::error);
  EXPECT_EQ(p.largest_buffer(), 0);
  p.initialise(rows);
  zb::pool_setup const other[] = {{16, 1}, {-1, 0}};
  // A second table is ignored: the largest size stays 2048 rather than becoming 16.
  p.initialise(other);
  EXPECT_EQ(p.largest_buffer(), 2048);
  h.request(10, false);
  EXPECT_EQ(h.get_data_size(), 64);
}

TEST(Handle, EmptyHandleAccessorsThrowWithTheirOperation) {
  zb::pool p("t", rows);
  zb::handle h(p);
  struct {
    char const* where;
    std::function<void()> op;
  } cases[] = {
      {"handle(get_data_size)", [&] { h.get_data_size(); }},
      {"handle(get_data_fill)", [&] { h.get_data_fill(); }},
      {"handle(set_data_fill)", [&] { h.set_data_fill(1); }},
      {"handle([])", [&] { h[0]; }},
      {"handle(get_flags)", [&] { h.get_flags(); }},
      {"handle(set_flags)", [&] { h.set_flags(1); }},
      {"handle(get_user_a)", [&] { h.get_user_a(); }},
      {"handle(get_user_b)", [&] { h.get_user_b(); }},
      {"handle(set_users)", [&] { h.set_users(1, 2); }},
  };
  for (auto const& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.where << ": no error";
    } catch (zb::error const& e) {
      EXPECT_EQ(e.where(), c.where);
      EXPECT_EQ(e.what(), "no buffer assigned");
    }
  }
}

TEST(Handle, FillAndIndexStayInsideTheBuffer) {
  zb::pool p("t", rows);
  zb::handle h(p);
  h.request(100, false);
  // A request for 100 bytes got a 512 buffer, and the fill is clamped to that capacity, not to the
  // size asked for.
  h.set_data_fill(1000);
  EXPECT_EQ(h.get_data_fill(), 512);
  h.set_data_fill(-5);
  EXPECT_EQ(h.get_data_fill(), 0);
  *h[511] = 7;
  EXPECT_EQ(*h[511], 7);
  EXPECT_THROW(h[512], zb::error);
  EXPECT_THROW(h[-1], zb::error);
}

TEST(Handle, RequestPreparesAReusedBuffer) {
  // With a single buffer in the pool the second request must return the same memory, which the
  // comparison with first confirms; the zeroes checked afterwards therefore come from request()
  // and not from a fresh buffer.
  zb::pool_setup const one[] = {{64, 1}, {-1, 0}};
  zb::pool p("t", one);
  zb::handle h(p);
  h.request(10, false);
  h.set_data_fill(30);
  h.set_flags(0xff);
  h.set_users(3, 4);
  unsigned char* first = h[0];
  h.request(10, false);  // already held: nothing changes
  EXPECT_EQ(h.get_data_fill(), 30);
  h.release();
  h.request(10, false);
  EXPECT_EQ(h[0], first);
  EXPECT_EQ(h.get_data_fill(), 0);
  EXPECT_EQ(h.get_flags(), 0u);
  EXPECT_EQ(h.get_user_a(), 0);
  EXPECT_EQ(h.get_user_b(), 0);
}

TEST(Handle, CopiesOfDataAndOfHandles) {
  zb::pool p("t", rows);
  zb::handle a(p), b(p);
  a.copy("hello", 5);
  EXPECT_EQ(a.get_data_size(), 64);
  a.set_flags(9);
  a.set_users(1, 2);
  std::string long_text(300, 'l');
  b.request(10, false);  // too small: given back for a larger one
  b.copy(long_text.data(), 300);
  EXPECT_EQ(b.get_data_size(), 512);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b[0]), 300), long_text);

  // b keeps its 512 buffer, since the 5 bytes of a fit, and takes over the fill, flags and users
  // with them.
  b.copy(a);
  EXPECT_EQ(b.get_data_fill(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b[0]), 5), "hello");
  EXPECT_EQ(b.get_flags(), 9u);
  EXPECT_EQ(b.get_user_a(), 1);
  EXPECT_EQ(b.get_user_b(), 2);
  b.copy(b);
  EXPECT_EQ(b.get_data_fill(), 5);

  zb::handle empty(p);
  b.copy(empty);
  EXPECT_THROW(b.get_data_fill(), zb::error);

  // The copy of a full 2048 buffer needs the one 2048 buffer, which is held.
  zb::handle big(p), c(p);
  big.request(2048, false);
  // copy() asks for as many bytes as the fill, so without this the copy would need no large buffer
  // and would not fail.
  big.set_data_fill(2048);
  try {
    c.copy(big);
    ADD_FAILURE() << "no error";
  } catch (zb::error const& e) {
    EXPECT_EQ(e.where(), "handle(copy)");
    EXPECT_EQ(e.what(), "buffer request failed");
  }
}

TEST(Pool, DestroyedPoolTakesBackWhatHandlesAndQueuesHold) {
  auto p = std::make_unique<zb::pool>("t", rows);
  zb::handle h(*p), moved(*p);
  zb::queue q(*p);
  h.request(10, false);
  moved.copy("x", 1);
  q.push_back(moved);
  // The pool goes first while one handle still holds a buffer and the queue has an entry, the
  // reverse of the usual order of destruction.
  p.reset();
  // Detached: empty, and using or destroying them touches no pool.
  EXPECT_THROW(h.get_data_size(), zb::error);
  h.request(10, false);
  EXPECT_THROW(h.get_data_size(), zb::error);
  EXPECT_FALSE(q.try_pop_front(h));
  EXPECT_EQ(q.size_in_bytes(), 0);
}

TEST(Pool, NothingIsAllocatedWhileDataFlow) {
  zb::pool p("t", rows);
  zb::handle h(p), out(p);
  zb::queue q(p), other(p);
  // Read after the pool, handles and queues exist, because setting them up may allocate.
  long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    h.copy("abc", 3);
    q.packed_push_back(h, false);
    h.request(600, true);
    h.set_data_fill(100);
    q.push_back(h);
    other.append(q);
    ASSERT_TRUE(other.pop_front(out, 1000));
    ASSERT_TRUE(other.try_pop_back(out));
    // Each round has to return what it took: with six buffers in the pool, losing even one a round
    // would make a request fail long before the hundredth.
    out.release();
  }
  EXPECT_EQ(allocations.load(), before);
}

}  // namespace
