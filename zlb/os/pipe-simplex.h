// A byte pipe from one writing thread to one reading thread through a buffer
// of fixed capacity, with blocking or non-blocking ends, a time-out per end,
// and a way for a third thread to wake or end a waiting end.
#pragma once

#include <atomic>

#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"

namespace zlb::os::pipe {

// Thrown by value.
enum errors : int {
  no_buffer = 1,
  interrupted = 2,
  terminated = 3,
};

class simplex {
 public:
  // End statuses.
  static constexpr int normal = 0;

  // An empty pipe; with size not 0 it gets a buffer of that many bytes.
  explicit simplex(int size);
  virtual ~simplex();
  simplex(simplex const&) = delete;
  simplex& operator=(simplex const&) = delete;

  // A new buffer of size bytes holding the buffered bytes. A size smaller
  // than the bytes buffered changes nothing; 0 on an empty pipe drops the buffer.
  void resize(int size);

  // Time-outs in microseconds, 0 for no limit.
  void set_reader(bool blocking, unsigned long timeout_us);
  void set_writer(bool blocking, unsigned long timeout_us);

  // Bytes copied out; 0 on a time-out, for a non-blocking reader of an empty
  // pipe, or when woken with nothing buffered. Throws errors.
  int read(void* buffer, int max);
  // Bytes stored; fewer than length when a non-blocking writer finds the
  // pipe full or a blocking writer times out. Throws errors.
  int write(void const* data, int length);

  int byte_count();
  // Discards the buffered bytes and wakes both ends.
  void flush();

  // Wake a waiting end with the interrupted error; forgotten when nobody waits.
  void interrupt_reader();
  void interrupt_writer();
  void interrupt();
  // Ends the pipe: a waiting end is woken with the terminated error, and no
  // end waits on it any more. Bytes already buffered are still delivered.
  void terminate();

  // 0 normal, 2 interrupted, 3 terminated.
  int reader_status();
  int writer_status();

 private:
  // Waits on one end's condition with the data lock held on entry and on
  // return; false on a time-out. Throws the end's status when it is woken
  // by an interrupt or termination, or at once when the pipe is terminated.
  bool wait_end(int& status, zlb::os::event::condition& cond, unsigned long timeout_us);
  void compact();

  unsigned char* buffer_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  int read_pos_ = 0;
  int write_pos_ = 0;
  bool writer_blocking_ = false;
  unsigned long writer_timeout_ = 0;
  bool reader_blocking_ = true;
  unsigned long reader_timeout_ = 0;
  int writer_status_ = normal;
  int reader_status_ = normal;
  bool terminated_ = false;
  zlb::os::event::condition writer_cond_;
  zlb::os::event::condition reader_cond_;
  zlb::os::mutex data_lock_;
  zlb::os::mutex reader_lock_;
  zlb::os::mutex writer_lock_;
  // Threads inside read or write, which the destructor waits out.
  std::atomic<int> inside_{0};
};

}  // namespace zlb::os::pipe
