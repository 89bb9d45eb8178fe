// The buffer queue. Lists change only inside the interrupt section; a reader
// gives that section up while it waits but keeps the reader lock, so readers
// take turns and producers are never held up by a waiting reader.
#include "zlb/buffers/queue.h"

#include <algorithm>
#include <cstring>

#include "zlb/buffers/os-interrupts.h"
#include "zlb/buffers/pool.h"

namespace zlb::buffers {

queue::queue(pool& p) : pool_(&p) { p.queues_.push_back(*this); }

queue::~queue() {
  zlb::os::interrupts_guard g;
  release_all();
  if (pool_) pool_->queues_.remove(*this);
}

// Inside the interrupt section, so that it cannot overwrite an interrupt
// sent at the same time: a pending interrupt stays pending until a reader
// takes it or reset() clears it.
void queue::notify_data() {
  zlb::os::interrupts_guard g;
  if (signal_.try_receive() != interrupted) signal_.send(data_queued);
}

void queue::push(handle& h, end which) {
  zlb::os::mutex_guard w(writer_);
  zlb::os::interrupts_guard g;
  buffer* b = h.buffer_;
  if (!b) return;
  bool was_empty = buffers_.empty();
  b->place = in_queue;
  if (which == end::back)
    buffers_.push_back(*b);
  else
    buffers_.push_front(*b);
  h.buffer_ = nullptr;
  if (was_empty) notify_data();
}

void queue::push_back(handle& h) { push(h, end::back); }

void queue::push_front(handle& h) { push(h, end::front); }

void queue::packed_push_back(handle& h, bool whole_only) {
  zlb::os::mutex_guard w(writer_);
  zlb::os::interrupts irq;
  irq.disable();
  if (!h.buffer_) return;
  buffer* last = buffers_.pop_back();
  if (!last) {
    irq.restore();
    push_back(h);
    return;
  }
  irq.restore();

  // The last buffer is off the queue, so its bytes are ours for now.
  buffer& add = *h.buffer_;
  int space = last->size - last->fill;
  bool merge = !whole_only || add.fill <= space;
  if (merge) {
    int moved = std::min(space, add.fill);
    std::memcpy(last->data + last->fill, add.data, static_cast<std::size_t>(moved));
    last->fill += moved;
    std::memmove(add.data, add.data + moved, static_cast<std::size_t>(add.fill - moved));
    add.fill -= moved;
  }
  irq.disable();
  // The reader may have emptied the queue while the last buffer was out
  // (not only when it was the only one) and be waiting now.
  bool drained = buffers_.empty();
  buffers_.push_back(*last);
  if (merge && add.fill == 0)
    h.release();
  else
    push_back(h);
  if (drained) notify_data();
  irq.restore();
}

void queue::append(queue& other) {
  if (&other == this) return;
  zlb::os::interrupts_guard g;
  bool wake = !other.buffers_.empty() && buffers_.empty();
  while (buffer* b = other.buffers_.pop_front()) buffers_.push_back(*b);
  if (wake) notify_data();
}

bool queue::pop(handle& h, unsigned long timeout_us, end which) {
  h.release();
  zlb::os::mutex_guard r(reader_);
  zlb::os::interrupts irq;
  irq.disable();
  if (which == end::front) {
    int pending = signal_.try_receive();
    if (pending != 0 && pending != data_queued) return false;
  }
  for (;;) {
    buffer* b = which == end::front ? buffers_.pop_front() : buffers_.pop_back();
    if (b) {
      b->place = in_handle;
      h.buffer_ = b;
      return true;
    }
    irq.restore();
    int v = signal_.receive(timeout_us);
    // 0 is a wake-up with nothing sent: wait again.
    if (v != data_queued && v != 0) return false;
    irq.disable();
  }
}

bool queue::pop_front(handle& h, unsigned long timeout_us) { return pop(h, timeout_us, end::front); }

bool queue::pop_back(handle& h, unsigned long timeout_us) { return pop(h, timeout_us, end::back); }

bool queue::try_pop(handle& h, end which) {
  zlb::os::interrupts_guard g;
  h.release();
  buffer* b = which == end::front ? buffers_.pop_front() : buffers_.pop_back();
  if (!b) return false;
  b->place = in_handle;
  h.buffer_ = b;
  return true;
}

bool queue::try_pop_front(handle& h) { return try_pop(h, end::front); }

bool queue::try_pop_back(handle& h) { return try_pop(h, end::back); }

void queue::release_all() {
  {
    zlb::os::interrupts_guard g;
    while (buffer* b = buffers_.pop_front()) b->release();
  }
  interrupt();
}

void queue::interrupt() {
  zlb::os::interrupts_guard g;
  signal_.send(interrupted);
}

void queue::reset() { signal_.reset(); }

int queue::find_and_release_user(int user_a, int user_b, unsigned long match_flags, unsigned long count_flags) {
  zlb::os::interrupts_guard g;
  int counted = 0;
  buffer* b = buffers_.front();
  while (b) {
    buffer* next = zlb::list::list<buffer>::after(*b);
    if (b->user_a == user_a && b->user_b == user_b && (b->flags & match_flags) != 0) {
      if (b->flags & count_flags) ++counted;
      buffers_.remove(*b);
      b->release();
    }
    b = next;
  }
  return counted;
}

long queue::size_in_bytes() {
  zlb::os::interrupts_guard g;
  long total = 0;
  for (buffer* b = buffers_.front(); b; b = zlb::list::list<buffer>::after(*b)) total += b->fill;
  return total;
}

void queue::print_stats(std::ostream& out) { out << "buffers queue: size " << buffers_.count() << "\n"; }

}  // namespace zlb::buffers
