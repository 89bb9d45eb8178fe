// The byte pipe: buffering, blocking ends, time-outs, interrupts and ending.
#include "zlb/os/pipe-simplex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"

using zlb::os::pipe::errors;
using zlb::os::pipe::simplex;
using namespace std::chrono_literals;

namespace {

// Runs until the status of one end reads normal: a blocked end clears its
// status under the data lock as it starts to wait, so marking the end
// interrupted beforehand tells the test when the end is inside its wait.
template <typename Status>
void until_waiting(Status status) {
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (status() != simplex::normal) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the end never started to wait";
    std::this_thread::yield();
  }
}

int read_error(simplex& p) {
  char c;
  try {
    p.read(&c, 1);
  } catch (errors e) {
    return e;
  }
  return 0;
}

std::string drain(simplex& p) {
  p.set_reader(false, 0);
  char buf[64];
  int n = p.read(buf, sizeof buf);
  p.set_reader(true, 0);
  return std::string(buf, n);
}

}  // namespace

TEST(Pipe, WithoutBufferEveryTransferThrowsUntilResized) {
  simplex p(0);
  char c = 'x';
  EXPECT_EQ(read_error(p), zlb::os::pipe::no_buffer);
  EXPECT_THROW(p.write(&c, 1), errors);
  EXPECT_THROW(p.flush(), errors);
  p.resize(4);
  EXPECT_EQ(p.write("ab", 2), 2);
  EXPECT_EQ(drain(p), "ab");
}

TEST(Pipe, NonBlockingWriterTakesWhatFitsAndMovesUnreadBytesToTheStart) {
  simplex p(8);
  EXPECT_EQ(p.write("0123456789", 10), 8);
  char buf[8];
  ASSERT_EQ(p.read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  // Five unread bytes move to the start to make room for three more.
  EXPECT_EQ(p.write("abcde", 5), 3);
  EXPECT_EQ(p.byte_count(), 8);
  EXPECT_EQ(p.write("z", 1), 0);
  EXPECT_EQ(drain(p), "34567abc");
  EXPECT_EQ(p.write("", 0), 0);
}

TEST(Pipe, ResizeKeepsBufferedBytesAndRefusesToDropAny) {
  simplex p(4);
  p.write("abc", 3);
  p.resize(2);  // smaller than what is buffered: unchanged
  EXPECT_EQ(p.write("d", 1), 1);
  p.resize(16);
  EXPECT_EQ(p.write("efgh", 4), 4);
  EXPECT_EQ(drain(p), "abcdefgh");
}

TEST(Pipe, NonBlockingReaderOfEmptyPipeGetsNothing) {
  simplex p(8);
  p.set_reader(false, 0);
  char c;
  EXPECT_EQ(p.read(&c, 1), 0);
}

TEST(Pipe, BlockingReadTimesOutWithNothing) {
  simplex p(8);
  p.set_reader(true, 50000);
  char c;
  EXPECT_EQ(p.read(&c, 1), 0);
}

TEST(Pipe, BlockingReadTimesOutOnTheSimulatedClock) {
  zt::platform::simulated_clock clock(false);
  zt::platform::use_clock(&clock);
  simplex p(8);
  p.set_reader(true, 500000);
  p.interrupt_reader();
  std::atomic<int> got{-1};
  std::thread reader([&] {
    char c;
    got = p.read(&c, 1);
  });
  until_waiting([&] { return p.reader_status(); });
  clock.advance(400ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(got.load(), -1) << "woke before its time-out";
  clock.advance(200ms);
  reader.join();
  EXPECT_EQ(got.load(), 0);
  zt::platform::use_clock(nullptr);
}

TEST(Pipe, WaitingReaderGetsWhatIsWritten) {
  simplex p(8);
  p.interrupt_reader();
  std::string got;
  std::thread reader([&] {
    char buf[8];
    int n = p.read(buf, sizeof buf);
    got.assign(buf, n);
  });
  until_waiting([&] { return p.reader_status(); });
  p.write("hi", 2);
  reader.join();
  EXPECT_EQ(got, "hi");
}

TEST(Pipe, InterruptWakesAWaitingReaderAndIsForgottenOtherwise) {
  simplex p(8);
  p.interrupt_reader();  // nobody waits: forgotten by the next wait
  std::atomic<int> error{-1};
  std::thread reader([&] { error = read_error(p); });
  until_waiting([&] { return p.reader_status(); });
  p.interrupt_reader();
  reader.join();
  EXPECT_EQ(error.load(), zlb::os::pipe::interrupted);

  // An interrupt with bytes waiting changes nothing for the reader.
  p.write("a", 1);
  p.interrupt();
  char c = 0;
  EXPECT_EQ(p.read(&c, 1), 1);
  EXPECT_EQ(c, 'a');
}

TEST(Pipe, FlushWakesAWaitingReaderWithNothing) {
  simplex p(8);
  p.interrupt_reader();
  std::atomic<int> got{-1};
  std::thread reader([&] {
    char c;
    got = p.read(&c, 1);
  });
  until_waiting([&] { return p.reader_status(); });
  p.flush();
  reader.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(Pipe, TerminateWakesTheReaderAndEndsEveryLaterWait) {
  simplex p(8);
  p.interrupt_reader();
  std::atomic<int> error{-1};
  std::thread reader([&] { error = read_error(p); });
  until_waiting([&] { return p.reader_status(); });
  p.terminate();
  reader.join();
  EXPECT_EQ(error.load(), zlb::os::pipe::terminated);
  EXPECT_EQ(p.reader_status(), zlb::os::pipe::terminated);
  // A later read does not wait on an ended pipe, but bytes still in it are delivered.
  EXPECT_EQ(read_error(p), zlb::os::pipe::terminated);
  EXPECT_EQ(p.write("xy", 2), 2);
  EXPECT_EQ(drain(p), "xy");
}

TEST(Pipe, DestroyingThePipeEndsAWaitingReaderFirst) {
  auto* p = new simplex(8);
  p->interrupt_reader();
  std::atomic<int> error{-1};
  std::thread reader([&] { error = read_error(*p); });
  until_waiting([&] { return p->reader_status(); });
  // The reader must be out of the pipe before its memory goes (the
  // sanitizers see it if not).
  delete p;
  reader.join();
  EXPECT_EQ(error.load(), zlb::os::pipe::terminated);
}

TEST(Pipe, BlockingWriterWaitsForRoomAndIsEndedWithItsBytesKept) {
  simplex p(4);
  p.set_writer(true, 0);
  p.interrupt_writer();
  std::atomic<int> stored{-1};
  std::thread writer([&] { stored = p.write("abcdef", 6); });
  until_waiting([&] { return p.writer_status(); });
  char buf[2];
  ASSERT_EQ(p.read(buf, 2), 2);
  writer.join();
  EXPECT_EQ(stored.load(), 6);
  EXPECT_EQ(drain(p), "cdef");

  p.write("wxyz", 4);
  p.interrupt_writer();
  std::atomic<int> error{-1};
  std::thread second([&] {
    try {
      p.write("!", 1);
    } catch (errors e) {
      error = e;
    }
  });
  until_waiting([&] { return p.writer_status(); });
  p.interrupt_writer();
  second.join();
  EXPECT_EQ(error.load(), zlb::os::pipe::interrupted);
  EXPECT_EQ(drain(p), "wxyz");
}

TEST(Pipe, BlockingWriterTimesOutWithTheBytesThatFitted) {
  simplex p(4);
  p.set_writer(true, 20000);
  EXPECT_EQ(p.write("abcdef", 6), 4);
}

TEST(Pipe, BytesCrossBetweenThreadsInOrder) {
  simplex p(16);
  p.set_writer(true, 0);
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += static_cast<char>('a' + i % 26);
  std::thread writer([&] { EXPECT_EQ(p.write(sent.data(), static_cast<int>(sent.size())), 5000); });
  std::string got;
  char buf[7];
  while (got.size() < sent.size()) {
    int n = p.read(buf, sizeof buf);
    got.append(buf, n);
  }
  writer.join();
  EXPECT_EQ(got, sent);
}
