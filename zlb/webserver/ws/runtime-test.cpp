// The engine runtime: allocator classes, pool exhaustion and double frees,
// handle tables, symbol tables, ring-queue growth and its errors, the
// formatting engine and its limits, the string helpers and the hooks.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "zlb/webserver/ws/runtime.h"

namespace {

// The hooks are plain functions without a context argument, so what they record lives here and
// SetUp empties it for each test.
std::vector<std::string> traced;
std::vector<std::pair<int, std::string>> reported;

void capture_trace(int, char* text) { traced.push_back(text); }
void capture_error(int type, char* text) { reported.emplace_back(type, text); }

// Installs the recording hooks before a test opens its pool. TearDown closes the pool while the
// error hook is still set, so an error raised by the closing would still be recorded.
class ws_runtime : public ::testing::Test {
 protected:
  // A failed assertion leaves only this function, before opened_ is set, so TearDown does not
  // close a pool that did not open.
  void open(int size, int flags) {
    ASSERT_EQ(bopen(nullptr, size, flags), 0);
    opened_ = true;
  }
  void SetUp() override {
    traced.clear();
    reported.clear();
    traceSetHandler(capture_trace);
    errorSetHandler(capture_error);
  }
  void TearDown() override {
    if (opened_) bclose();
    errorSetHandler(nullptr);
  }
  bool opened_ = false;
};

TEST_F(ws_runtime, blocks_take_the_class_of_their_size) {
  open(65536, 0);
  // brealloc keeps the block while its class covers the new size.
  struct {
    // For each size, the largest request its block still covers and the first one it does not. A
    // size of 0 gets a 16-byte block like any other small one.
    int size, fits, too_big;
  } const cases[] = {{0, 16, 17}, {16, 16, 17}, {17, 32, 33}, {1000, 1024, 1025}};
  for (const auto& c : cases) {
    void* p = balloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(brealloc(p, c.fits), p) << c.size;
    // The move gives up p, so only q is freed afterwards.
    void* q = brealloc(p, c.too_big);
    EXPECT_NE(q, p) << c.size;
    bfree(q);
  }
  EXPECT_EQ(balloc(-1), nullptr);
}

TEST_F(ws_runtime, a_spent_pool_falls_back_to_malloc_only_when_allowed) {
  open(1024, 0);
  int served = 0;
  while (balloc(64) != nullptr) ++served;
  EXPECT_GT(served, 0);
  ASSERT_FALSE(traced.empty());
  EXPECT_EQ(traced.back(), "B: malloc failed\n");
  // Closed by hand to reopen with other flags. opened_ stays true from the first open, so TearDown
  // closes the second pool.
  bclose();

  bopen(nullptr, 1024, B_USE_MALLOC);
  std::vector<void*> blocks;
  // 100 blocks of 64 bytes are 6400, far more than the pool of 1024, so part of them must come
  // from malloc. bfree has to tell both kinds apart.
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(balloc(64));
    ASSERT_NE(blocks.back(), nullptr);
  }
  void* large = balloc(200000);  // above the largest class: malloc only
  ASSERT_NE(large, nullptr);
  bfree(large);
  for (void* b : blocks) bfree(b);
}

TEST_F(ws_runtime, freeing_a_block_twice_frees_it_once) {
  open(65536, 0);
  void* p = balloc(32);
  bfree(p);
  bfree(p);
  // Had the second free listed the block again, both allocations would return p and share the
  // memory.
  void* a = balloc(32);
  void* b = balloc(32);
  EXPECT_EQ(a, p);
  EXPECT_NE(b, p) << "the second free put the block on its list again";
  bfree(a);
  bfree(b);
  bfreeSafe(nullptr);
}

TEST_F(ws_runtime, handle_tables_grow_by_sixteen_and_vanish_when_empty) {
  open(65536, B_USE_MALLOC);
  void** table = nullptr;
  // The slots only need distinct addresses to hold; the integers themselves are not read.
  static int cells[40];
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(hAlloc(&table), i);
    table[i] = &cells[i];
  }
  ASSERT_EQ(hAlloc(&table), 16);
  table[16] = &cells[16];
  // The table pointer handed out lies behind a header of two ints. Adding slot 16 to a full table
  // of 16 raised the capacity to 32.
  EXPECT_EQ(reinterpret_cast<int*>(table)[-2], 32) << "capacity";
  EXPECT_EQ(reinterpret_cast<int*>(table)[-1], 17) << "used";
  // hFree returns the bound of the slots in use, not their number: slot 16 is still taken, so it
  // stays 17 although 3 is free.
  EXPECT_EQ(hFree(&table, 3), 17);
  EXPECT_EQ(hAlloc(&table), 3) << "the lowest free slot";
  table[3] = &cells[3];
  int max = 17;
  // Freeing from the top lets the bound sink with each call; at 0 the table itself is released and
  // the pointer cleared.
  for (int i = 16; i >= 0; --i) max = hFree(&table, i);
  EXPECT_EQ(max, 0);
  EXPECT_EQ(table, nullptr);

  int bound = 0;
  // Takes a slot and a zeroed block of 24 bytes for it in one call, and updates the bound.
  const int h = hAllocEntry(&table, &bound, 24);
  ASSERT_EQ(h, 0);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(static_cast<char*>(table[h])[23], 0) << "zero-filled";
  // The entry goes first: freeing the last handle releases the table, and table[h] could no longer
  // be read.
  bfree(table[h]);
  EXPECT_EQ(hFree(&table, h), 0);
}

// States the expected hash separately from the engine. The shifts run 0, 7, 14, 21, 4 and so on.
// For "zz" this is 122 + (122 << 7) = 15738, which is 61 * 258 and so falls in bucket 0 of 61.
unsigned spec_hash(const std::string& name) {
  unsigned sum = 0;
  int shift = 0;
  for (unsigned char c : name) {
    sum += static_cast<unsigned>(c) << shift;
    shift = (shift + 7) % 24;
  }
  return sum;
}

TEST_F(ws_runtime, symbol_tables_take_the_largest_prime_of_buckets) {
  open(65536, B_USE_MALLOC);
  // The walk runs bucket by bucket, so its order shows the bucket count.
  const std::vector<std::string> names = {"QUERY_STRING", "HTTP_HOST", "a", "b", "REMOTE_ADDR", "zz", "PATH_INFO"};
  for (auto [size, buckets] : {std::pair{64, 61u}, {256, 251u}, {128, 127u}, {1, 1u}}) {
    const int sd = symOpen(size);
    ASSERT_GE(sd, 0);
    for (const auto& n : names) symEnter(sd, n.c_str(), valueInteger(1), 0);
    std::vector<std::string> walked;
    for (sym_t* s = symFirst(sd); s; s = symNext(sd)) walked.push_back(s->name.payload.string);
    std::vector<std::string> expected = names;
    // The stable sort keeps names of one bucket in the order they were entered, so the test also
    // fixes the order within a chain. With one bucket, all names must come back as entered.
    std::stable_sort(expected.begin(), expected.end(), [&](const std::string& x, const std::string& y) {
      return spec_hash(x) % buckets < spec_hash(y) % buckets;
    });
    EXPECT_EQ(walked, expected) << size;
    symClose(sd);
  }
}

TEST_F(ws_runtime, symbols_are_entered_replaced_and_deleted) {
  open(65536, B_USE_MALLOC);
  const int sd = symOpen(64);
  EXPECT_EQ(symLookup(sd, ""), nullptr);
  EXPECT_EQ(symLookup(sd, nullptr), nullptr);
  symEnter(sd, "x", valueString("one", 1), 5);
  // Entering an existing name replaces both content and arg instead of adding a second symbol; the
  // failing second delete below would expose a leftover one.
  sym_t* s = symEnter(sd, "x", valueString("two", 1), 6);  // the old copy is freed
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(symLookup(sd, "x")->content.payload.string, "two");
  EXPECT_EQ(symLookup(sd, "x")->arg, 6);
  EXPECT_EQ(symDelete(sd, "x"), 0);
  EXPECT_EQ(symDelete(sd, "x"), -1);
  EXPECT_EQ(symLookup(sd, "x"), nullptr);
  symClose(sd);
}

TEST_F(ws_runtime, ring_queues_grow_by_doubling_steps_up_to_their_maximum) {
  open(65536, B_USE_MALLOC);
  ringq q{};
  ASSERT_EQ(ringqOpen(&q, 512, 5120), 0);
  // 512 is a power of two and takes the next class. One byte stays free, so 1023 fill the queue
  // and the following byte forces the first growth.
  EXPECT_EQ(q.buflen, 1024);
  const std::string data(7000, 'd');
  EXPECT_EQ(ringqPutBlk(&q, data.data(), 1023), 1023);
  EXPECT_EQ(q.buflen, 1024);
  EXPECT_EQ(ringqPutc(&q, 'e'), 0);
  EXPECT_EQ(q.buflen, 2048);
  // The queue holds 1024 bytes and has 2048. The next step is 4096, so it ends at 6144, past the
  // maximum of 5120. 6143 are usable, 5119 of them for this put, and the rest is refused.
  EXPECT_EQ(ringqPutBlk(&q, data.data(), 7000), 6143 - 1024);
  EXPECT_EQ(q.buflen, 6144);
  EXPECT_EQ(ringqLen(&q), 6143);
  EXPECT_EQ(ringqPutc(&q, 'f'), -1);
  ringqClose(&q);

  ringq fixed{};
  // 1025 rounds up to 2048, which is already over the maximum, so no growth takes place.
  ASSERT_EQ(ringqOpen(&fixed, 1025, 1025), 0);
  EXPECT_EQ(ringqPutBlk(&fixed, data.data(), 3000), 2047) << "a fixed 2048-byte queue";
  ringqClose(&fixed);
}

TEST_F(ws_runtime, ring_queues_read_in_order_across_the_wrap) {
  open(65536, B_USE_MALLOC);
  ringq q{};
  ASSERT_EQ(ringqOpen(&q, 16, 16), 0);  // 32 bytes, 31 usable
  char out[64];
  EXPECT_EQ(ringqPutBlk(&q, "0123456789012345678901234", 25), 25);
  EXPECT_EQ(ringqGetBlk(&q, out, 20), 20);
  // Reading starts at 20 and writing at 25, so 7 bytes go up to the end and 13 to the front.
  EXPECT_EQ(ringqPutStr(&q, "abcdefghijklmnopqrst"), 20);  // wraps
  EXPECT_EQ(ringqGetc(&q), '0');
  // The byte just read, '0', is replaced at the front, so the remaining text begins with Z1234.
  EXPECT_EQ(ringqInsertc(&q, 'Z'), 0);
  const int n = ringqGetBlk(&q, out, sizeof(out));
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "Z1234abcdefghijklmnopqrst");
  EXPECT_EQ(ringqGetc(&q), -1);

  // A position moved past the end twice is reported and the queue emptied.
  ringqPutBlk(&q, "xy", 2);
  // Two laps of 32 less the one taken off leave the position past the end.
  ringqPutBlkAdj(&q, 2 * q.buflen);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], std::make_pair(E_LOG, std::string("Bad end pointer\n")));
  EXPECT_EQ(ringqLen(&q), 0);
  // The flush put readp at the start, so 64 - 32 lands exactly on the end, which counts as outside
  // too.
  ringqGetBlkAdj(&q, 2 * q.buflen);
  EXPECT_EQ(reported.back().second, "Bad serv pointer\n");
  ringqClose(&q);
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments of literal formats.
std::string alloc_format(int maximum, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string alloc_format(int maximum, const char* format, ...) {
  char* out = nullptr;
  va_list args;
  va_start(args, format);
  const int n = fmtValloc(&out, maximum, format, args);
  va_end(args);
  std::string s = out ? out : "<null>";
  // Each use also checks that the returned count is the length of the text. A null result reads as
  // "<null>" and fails here unless the count happens to be 6.
  EXPECT_EQ(static_cast<int>(s.size()), n);
  bfreeSafe(out);
  return s;
}

TEST_F(ws_runtime, allocated_formats_grow_in_steps_of_64_within_the_maximum) {
  open(65536, B_USE_MALLOC);
  const std::string long_text(5000, 'w');
  // Kept is the largest multiple of 64 within the maximum, less the NUL: 1000 allows 15 * 64 =
  // 960, so 959. The first 64 bytes are granted even to a maximum of 10.
  for (auto [maximum, kept] : {std::pair{1000, 959}, {4096, 4095}, {254, 191}, {10, 63}, {64, 63}})
    EXPECT_EQ(alloc_format(maximum, "%s", long_text.c_str()).size(), static_cast<std::size_t>(kept)) << maximum;
  char buf[4];
  // The size includes the NUL, so four bytes hold three digits. A size of 0 has no room even for
  // the NUL and returns -1.
  EXPECT_EQ(fmtStatic(buf, sizeof(buf), "%d", 12345), 3);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(fmtStatic(buf, 0, "%d", 1), -1);
  traced.clear();
  trace(0, "%s", long_text.c_str());
  ASSERT_EQ(traced.size(), 1u);
  // 63 steps of 64 are 4032, less the NUL.
  EXPECT_EQ(traced[0].size(), 4031u);
}

TEST_F(ws_runtime, conversions_follow_their_flags_width_and_precision) {
  open(65536, B_USE_MALLOC);
  EXPECT_EQ(alloc_format(100, "%5d|%-5d|%05d|%.3d", 42, 42, 42, 7), "   42|42   |00042|007");
  EXPECT_EQ(alloc_format(100, "%+d|% d|%d|%i", 5, 5, -5, 0), "+5| 5|-5|0");
  // The h modifier cuts the value to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(alloc_format(100, "%ld|%hd|%lu", LONG_MIN, 70000, ULONG_MAX),
            std::to_string(LONG_MIN) + "|4464|" + std::to_string(ULONG_MAX));
  // The alternate form adds no prefix to a zero.
  EXPECT_EQ(alloc_format(100, "%#x|%#X|%#o|%x|%#x|%o", 255, 255, 8, 255, 0, 8), "0xff|0XFF|010|ff|0|10");
  EXPECT_EQ(alloc_format(100, "%*d|%-*d|%.*s", 4, 7, 3, 1, 2, "abc"), "   7|1  |ab");
  EXPECT_EQ(alloc_format(100, "%c%c|%3c|%%", 'o', 'k', 'z'), "ok|  z|%");
  // Kept in a variable so that the compiler does not check the null argument against the format.
  const std::string strings = "%s|%.2s|%6s|%-6s|";  // (a null text is no printf argument)
  EXPECT_EQ(alloc_format(100, strings.c_str(), static_cast<const char*>(nullptr), "abcdef", "ab", "ab"),
            "(null)|ab|    ab|ab    |");
  EXPECT_EQ(alloc_format(100, "%p", reinterpret_cast<void*>(0x1234)), "0x1234");
  // Forms printf has not: counted texts, and no %n.
  const char* counted = "%#s";
  // Letters that are no conversion are printed without their percent sign. %n is among them, so it
  // takes no argument and stores nothing.
  const char* no_count = "a%nb%qc";
  // The first byte is the count, 3. The literal is split because the hex escape would otherwise
  // take in the letters a to f behind it.
  EXPECT_EQ(alloc_format(100, counted, "\x03" "abcdef"), "abc");
  EXPECT_EQ(alloc_format(100, no_count), "anbqc");
}

TEST_F(ws_runtime, fmtRealloc_continues_a_text) {
  open(65536, B_USE_MALLOC);
  char* text = nullptr;
  fmtAlloc(&text, 100, "%s", "head");
  // Appends to the existing text and returns the whole length: four for "head" and three for
  // "-42".
  EXPECT_EQ(fmtRealloc(&text, 100, "-%d", 42), 7);
  EXPECT_STREQ(text, "head-42");
  bfree(text);
}

TEST_F(ws_runtime, string_helpers) {
  open(65536, B_USE_MALLOC);
  // The prefix is skipped and reading stops at the first character that is no hex digit: 1 * 16 +
  // 15 = 31.
  EXPECT_EQ(hextoi("0x1fZ"), 31u);
  EXPECT_EQ(hextoi("FF"), 255u);
  EXPECT_EQ(gstrtoi("12"), 12u);
  EXPECT_EQ(gstrtoi("0X10"), 16u);
  EXPECT_EQ(strcmpci("ABC", "abc"), 0);
  // A null argument compares as equal, so 0 does not prove that two texts match.
  EXPECT_EQ(strcmpci(nullptr, "x"), 0);
  EXPECT_LT(strcmpci("abc", "ABD"), 0);
  // Without a buffer the text is allocated, and the caller frees it.
  char* n = stritoa(-42, nullptr, 0);
  EXPECT_STREQ(n, "-42");
  bfree(n);
  char small[4];
  // A buffer that is too small keeps the leading digits and leaves room for the NUL.
  EXPECT_STREQ(stritoa(123456, small, sizeof(small)), "123");
  char word[] = "MiXeD";
  EXPECT_STREQ(strlower(word), "mixed");
  EXPECT_STREQ(strupper(word), "MIXED");
  char dir[32];
  EXPECT_STREQ(dirname(dir, "/web/cgi/upload", sizeof(dir)), "/web/cgi");
  EXPECT_STREQ(dirname(dir, "upload", sizeof(dir)), ".");
  char* copy = ballocUniToAsc("abc", 2);
  EXPECT_STREQ(copy, "ab");
  bfree(copy);
}

TEST_F(ws_runtime, errors_reach_the_hook_in_their_form) {
  open(65536, B_USE_MALLOC);
  // Only the assertion form carries the file and line. The user form is the formatted message and
  // a newline.
  error("f.cpp", 7, E_ASSERT, "x %d", 1);
  error("f.cpp", 8, E_USER, "Couldn't open a socket on ports %d - %d", 80, 82);
  // An unknown type still reaches the hook, but with a fixed text that drops the message and has
  // no newline.
  error("f.cpp", 9, 9, "ignored");
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].second, "Assertion x 1, failed at f.cpp 7\n");
  EXPECT_EQ(reported[1], std::make_pair(E_USER, std::string("Couldn't open a socket on ports 80 - 82\n")));
  EXPECT_EQ(reported[2].second, "Unknown error");
}

}  // namespace
