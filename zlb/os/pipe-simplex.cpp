// The byte pipe between two threads.
#include "zlb/os/pipe-simplex.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace zlb::os::pipe {

namespace {
// Counts a thread inside read or write. Leaving is the very last touch of
// the pipe's memory, after every lock of the call has been let go.
class occupant {
 public:
  // Relaxed is enough on the way in. The release on the way out pairs with the destructor's
  // acquire load, so all that the thread did to the pipe comes before the buffer is deleted.
  explicit occupant(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
  ~occupant() { count_.fetch_sub(1, std::memory_order_release); }
  occupant(occupant const&) = delete;
  occupant& operator=(occupant const&) = delete;

 private:
  std::atomic<int>& count_;
};
}  // namespace

simplex::simplex(int size) {
  // With size 0 the buffer stays null, and read, write and flush throw no_buffer until a resize.
  if (size != 0) resize(size);
}

simplex::~simplex() {
  // Must come before the wait below: an end asleep without a time-out would never leave, and the
  // count would not reach 0.
  terminate();
  // The woken ends leave at once; their locks alone would not say when
  // they have stopped touching the pipe.
  while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  delete[] buffer_;
}

void simplex::resize(int size) {
  mutex_guard g(data_lock_);
  if (size < count_ || size < 0) return;
  // Allocated before the old buffer is touched, so a failing new leaves the pipe as it was. A size
  // equal to the count is accepted: 3 bytes fit a buffer of 3, which is then full.
  unsigned char* fresh = size > 0 ? new unsigned char[size] : nullptr;
  if (count_ > 0) std::memcpy(fresh, buffer_ + read_pos_, count_);
  delete[] buffer_;
  buffer_ = fresh;
  capacity_ = size;
  read_pos_ = 0;
  write_pos_ = count_;
}

void simplex::set_reader(bool blocking, unsigned long timeout_us) {
  mutex_guard g(data_lock_);
  reader_blocking_ = blocking;
  reader_timeout_ = timeout_us;
}

void simplex::set_writer(bool blocking, unsigned long timeout_us) {
  mutex_guard g(data_lock_);
  writer_blocking_ = blocking;
  writer_timeout_ = timeout_us;
}

bool simplex::wait_end(int& status, event::condition& cond, unsigned long timeout_us) {
  // Tested before the status is cleared, or the reset to normal would wipe out the termination and
  // the end would sleep on an ended pipe.
  if (terminated_) {
    status = terminated;
    throw terminated;
  }
  status = normal;
  // The data lock is the wait's own mutex: it is released only while the
  // end sleeps, so a signal given under it cannot slip in unseen.
  bool const woken = cond.wait(timeout_us, &data_lock_);
  // Looked at before the result of the wait, so an interrupt that coincides with a time-out is
  // still reported.
  if (status != normal) throw static_cast<errors>(status);
  return woken;
}

int simplex::read(void* buffer, int max) {
  // Declared first and so destroyed last, after both guards have unlocked. The end lock comes
  // before the data lock and stays held during a wait, which keeps a second reader out while the
  // data lock is released.
  occupant here(inside_);
  mutex_guard end(reader_lock_);
  mutex_guard g(data_lock_);
  if (buffer_ == nullptr) throw no_buffer;
  if (count_ == 0) {
    if (!reader_blocking_) return 0;
    if (!wait_end(reader_status_, reader_cond_, reader_timeout_)) return 0;
    // The wait let go of the data lock, and a resize to 0 may have dropped the empty buffer
    // meanwhile.
    if (buffer_ == nullptr) throw no_buffer;
  }
  // A flush wakes the reader with nothing buffered, and then n is 0. A negative max also gives 0.
  int const n = std::max(0, std::min(count_, max));
  if (n > 0) {
    std::memcpy(buffer, buffer_ + read_pos_, n);
    read_pos_ += n;
    count_ -= n;
  }
  writer_cond_.signal();
  return n;
}

// Needs the data lock held. memmove, because the old and new places may overlap.
void simplex::compact() {
  if (read_pos_ != 0 && count_ > 0) std::memmove(buffer_, buffer_ + read_pos_, count_);
  read_pos_ = 0;
  write_pos_ = count_;
}

int simplex::write(void const* data, int length) {
  occupant here(inside_);
  mutex_guard end(writer_lock_);
  mutex_guard g(data_lock_);
  if (buffer_ == nullptr) throw no_buffer;
  if (length <= 0) return 0;
  auto const* bytes = static_cast<unsigned char const*>(data);
  int stored = 0;
  for (;;) {
    int const free = capacity_ - count_;
    if (free != 0) {
      int const n = std::min(free, length - stored);
      // Free space may lie in front of the unread bytes. With capacity 8, 8 bytes written and 3
      // read, free is 3 but the tail has 0; moving the 5 unread bytes to the start puts write_pos_
      // at 5, and 3 more fit.
      if (capacity_ - write_pos_ < n) compact();
      std::memcpy(buffer_ + write_pos_, bytes + stored, n);
      count_ += n;
      write_pos_ += n;
      stored += n;
    }
    // Given before the writer may sleep: a reader left waiting on an empty pipe would never make
    // the room the writer waits for.
    reader_cond_.signal();
    if (!writer_blocking_ || stored == length) break;
    // Each wait gets the full time-out again. With capacity 4, "abcdef" stores 4 bytes and waits
    // here; once 2 are read, the next round stores the rest.
    if (!wait_end(writer_status_, writer_cond_, writer_timeout_)) break;
    if (buffer_ == nullptr) throw no_buffer;
  }
  return stored;
}

int simplex::byte_count() {
  mutex_guard g(data_lock_);
  return count_;
}

void simplex::flush() {
  mutex_guard g(data_lock_);
  if (buffer_ == nullptr) throw no_buffer;
  count_ = 0;
  read_pos_ = 0;
  write_pos_ = 0;
  reader_cond_.signal();
  writer_cond_.signal();
}

void simplex::interrupt_reader() {
  mutex_guard g(data_lock_);
  // Set before the signal and under the data lock, so the woken end finds the reason.
  reader_status_ = interrupted;
  reader_cond_.signal();
}

void simplex::interrupt_writer() {
  mutex_guard g(data_lock_);
  writer_status_ = interrupted;
  writer_cond_.signal();
}

void simplex::interrupt() {
  interrupt_writer();
  interrupt_reader();
}

void simplex::terminate() {
  mutex_guard g(data_lock_);
  // Never reset. A later interrupt may overwrite the statuses, but wait_end goes by this flag and
  // sets terminated again.
  terminated_ = true;
  reader_status_ = terminated;
  writer_status_ = terminated;
  reader_cond_.signal();
  writer_cond_.signal();
}

int simplex::reader_status() {
  mutex_guard g(data_lock_);
  return reader_status_;
}

int simplex::writer_status() {
  mutex_guard g(data_lock_);
  return writer_status_;
}

}  // namespace zlb::os::pipe
