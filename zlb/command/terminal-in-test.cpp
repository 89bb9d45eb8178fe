// The terminal input between a session's reading thread and its shell.
#include "zlb/command/terminal-in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

using zlb::command::terminal::in;
using namespace std::chrono_literals;

namespace {

// Yields between polls for up to ten seconds of real time. The assertion returns from this helper
// alone, so after a time-out the calling test records a fatal failure but runs on.
void until(std::function<bool()> const& done) {
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
}

}  // namespace

TEST(TerminalIn, KeepsItsTypeAndPassesBytesThrough) {
  in t(16, "vt100");
  EXPECT_EQ(t.type(), "vt100");
  unsigned char const data[] = {'l', 's', 13};
  EXPECT_EQ(t.write(data, 3), 3);
  unsigned char buf[8];
  EXPECT_EQ(t.read(buf, sizeof buf), 3);
  EXPECT_EQ(buf[2], 13);
}

TEST(TerminalIn, CheckCharDoesNotWaitAndFlushDropsTypeAhead) {
  in t(16, "vt100");
  EXPECT_EQ(t.check_char(), -1);
  unsigned char const data[] = {'y', 'n'};
  t.write(data, 2);
  EXPECT_EQ(t.check_char(), 'y');
  t.flush();
  EXPECT_EQ(t.check_char(), -1);
  unsigned char const high[] = {0xff};
  t.write(high, 1);
  // The byte 0xff has to come back as 255: widened from a signed char it would be -1, the value
  // that means no byte came.
  EXPECT_EQ(t.get_char(1000), 255);  // raw bytes, 0 to 255
}

TEST(TerminalIn, GetCharTimesOutAndTheNextReadBlocksAgain) {
  zt::platform::simulated_clock clock(false);
  zt::platform::use_clock(&clock);
  in t(16, "vt100");
  // Marked interrupted while nobody waits: the mark goes when the wait starts.
  t.interrupt();
  // -2 is neither a byte nor the time-out result, so it shows that get_char has not returned yet.
  std::atomic<int> key{-2};
  std::thread shell([&] { key = t.get_char(15000000); });
  // interrupt() left the state at 2. Its return to 0 shows that the wait has begun, so the clock
  // is not moved before the time-out is running.
  until([&] { return t.state() == 0; });
  // The time-out is 15000000 microseconds: 14 s must leave the thread waiting, and one more second
  // completes the 15 s.
  clock.advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(key.load(), -2) << "gave up early";
  clock.advance(1s);
  shell.join();
  EXPECT_EQ(key.load(), -1);
  zt::platform::use_clock(nullptr);

  // Back to blocking without a time-out: the read waits for the write.
  std::atomic<int> got{-1};
  // read_one() puts the reader back to blocking with time-out 0 after each attempt, which this
  // plain read relies on.
  std::thread reader([&] {
    unsigned char c;
    got = t.read(&c, 1);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), -1);
  unsigned char const a[] = {'a'};
  t.write(a, 1);
  reader.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(TerminalIn, WriteWaitsForTheShellToReadWhenFull) {
  in t(4, "vt100");
  unsigned char const data[] = "abcdefghij";
  std::thread session([&] { EXPECT_EQ(t.write(data, 10), 10); });
  std::string got;
  // A read may return fewer than three bytes, so the loop counts what arrived. Ten bytes pass
  // through a pipe of four only if the writer resumes after being full.
  while (got.size() < 10) {
    unsigned char buf[3];
    int n = t.read(buf, sizeof buf);
    got.append(reinterpret_cast<char*>(buf), n);
  }
  session.join();
  EXPECT_EQ(got, "abcdefghij");
}

TEST(TerminalIn, TerminateEndsAWaitingReadAndAFullWrite) {
  in t(4, "vt100");
  std::atomic<int> error{0};
  std::thread shell([&] {
    unsigned char c;
    try {
      t.read(&c, 1);
    } catch (zlb::os::pipe::errors e) {
      error = e;
    }
  });
  std::this_thread::sleep_for(10ms);
  t.terminate();
  shell.join();
  EXPECT_EQ(error.load(), zlb::os::pipe::terminated);
  EXPECT_TRUE(t.terminated());
  // The same ended pipe that made read() throw gives -1 here, because read_one() catches the
  // pipe's errors.
  EXPECT_EQ(t.get_char(1000), -1);
  // Nothing will read any more: a write that does not fit gives up.
  unsigned char const data[] = "abcdef";
  // Six bytes cannot fit in four places. Once the pipe accepts none and reports itself ended,
  // write() throws instead of yielding forever.
  EXPECT_THROW(t.write(data, 6), zlb::os::pipe::errors);
}
