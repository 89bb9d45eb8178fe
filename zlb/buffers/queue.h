// A first-in first-out queue of buffers from one producer to one consumer
// thread, with a blocking pop that a push, an interrupt or a time-out ends.
#pragma once

#include <ostream>

#include "zlb/buffers/buffer.h"
#include "zlb/buffers/handle.h"
#include "zlb/buffers/list.h"
#include "zlb/os/mutex.h"
#include "zlb/os/signaler.h"

namespace zlb::buffers {

class pool;

class queue : public zlb::list::node {
 public:
  // What the queue's signaler carries.
  static constexpr int data_queued = 4;
  static constexpr int interrupted = 2;

  explicit queue(pool& p);
  // Gives every queued buffer back and leaves the pool.
  ~queue();
  queue(queue const&) = delete;
  queue& operator=(queue const&) = delete;

  // The handle's buffer goes to the back or the front; the queue takes over
  // its reference and the handle is left empty.
  void push_back(handle& h);
  void push_front(handle& h);
  // Adds the handle's bytes to the last queued buffer as far as they fit
  // (with whole_only only when all of them fit), the rest as a new buffer.
  void packed_push_back(handle& h, bool whole_only);
  // Moves every buffer of other, in order, to the back of this queue.
  void append(queue& other);

  // Waits for a buffer; false on time-out (microseconds, 0 = no limit) or
  // interrupt, the handle then empty.
  bool pop_front(handle& h, unsigned long timeout_us);
  bool pop_back(handle& h, unsigned long timeout_us);
  bool try_pop_front(handle& h);
  bool try_pop_back(handle& h);

  // Gives every queued buffer back, then interrupt().
  void release_all();
  // Wakes a blocked reader, which returns false; until reset(), pop_front
  // keeps returning false.
  void interrupt();
  void reset();

  // Gives back every buffer of the user whose flags share a bit with
  // match_flags; returns how many of those share a bit with count_flags.
  int find_and_release_user(int user_a, int user_b, unsigned long match_flags, unsigned long count_flags);

  long size_in_bytes();
  // Buffers queued now.
  int count() const { return buffers_.count(); }
  void print_stats(std::ostream& out);

 private:
  friend class pool;

  enum class end { front, back };
  bool pop(handle& h, unsigned long timeout_us, end which);
  bool try_pop(handle& h, end which);
  void push(handle& h, end which);
  void notify_data();

  pool* pool_;
  zlb::os::signaler signal_{true, false};
  zlb::os::mutex writer_;
  zlb::os::mutex reader_;
  zlb::list::list<buffer> buffers_;
};

}  // namespace zlb::buffers
