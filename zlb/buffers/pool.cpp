// Set-up, requests and statistics of the buffer pool.
#include "zlb/buffers/pool.h"

#include <algorithm>

#include "zlb/buffers/handle.h"
#include "zlb/buffers/queue.h"

namespace zlb::buffers {

// Allocates every buffer once at set-up, one block per bucket, and keeps the idle ones in a free
// list per bucket. A request pops from these lists, and each buffer's home points at the list it
// was set up in. Before set-up buckets_ is 0 and a request gives null.
pool::pool(char const* name) : name_(name ? name : "") {}

pool::pool(char const* name, pool_setup const* table) : pool(name) { initialise(table); }

// Each release comes before pool_ is cleared. A queue that is destroyed later sees the null and
// does not try to leave a list that is gone.
pool::~pool() {
  zlb::os::interrupts_guard g;
  while (handle* h = handles_.pop_front()) {
    h->release();
    h->pool_ = nullptr;
  }
  while (queue* q = queues_.pop_front()) {
    q->release_all();
    q->pool_ = nullptr;
  }
}

void pool::initialise(pool_setup const* table) {
  zlb::os::interrupts_guard g;
  if (initialised_ || !table) return;
  initialised_ = true;
  for (pool_setup const* row = table; row->size != -1; ++row)
    table_.push_back({std::max(row->size, 0), std::max(row->count, 0)});
  buckets_ = static_cast<int>(table_.size());
  // Made at full size before the loop, because home keeps pointers into this array.
  free_.reset(new zlb::list::list<buffer>[buckets_]);
  for (int b = 0; b < buckets_; ++b) {
    auto const& row = table_[b];
    buffers_.emplace_back(new buffer[row.count]);
    data_.emplace_back(new unsigned char[static_cast<std::size_t>(row.size) * row.count]);
    for (int i = 0; i < row.count; ++i) {
      buffer& buf = buffers_.back()[i];
      buf.size = row.size;
      buf.home = &free_[b];
      buf.data = data_.back().get() + static_cast<std::size_t>(row.size) * i;
      free_[b].push_back(buf);
    }
  }
}

// Takes the first row that fits, which is the tightest because rows ascend: with 64, 512 and 2048,
// size 65 gives bucket 1 and 5000 gives bucket 2.
int pool::choose_bucket(int size) const {
  for (int b = 0; b + 1 < buckets_; ++b)
    if (size <= table_[b].size) return b;
  return buckets_ > 0 ? buckets_ - 1 : 0;
}

int pool::largest_buffer() const { return buckets_ > 0 ? table_.back().size : 0; }

buffer* pool::request(int size, bool allow_smaller) {
  zlb::os::interrupts_guard g;
  if (buckets_ == 0) return nullptr;
  int first = choose_bucket(size);
  for (int b = first; b < buckets_; ++b)
    if (buffer* buf = free_[b].pop_front()) return buf;
  // Goes downwards, so the largest of the smaller buffers is tried first.
  if (allow_smaller)
    for (int b = first - 1; b >= 0; --b)
      if (buffer* buf = free_[b].pop_front()) return buf;
  return nullptr;
}

void pool::print_stats(std::ostream& out) const {
  zlb::os::interrupts_guard g;
  for (int b = 0; b < buckets_; ++b) {
    // The free list's own counts: set-up pushed every buffer once.
    auto const& free = free_[b];
    // With 8 buffers, 3 taken and 2 returned, pushes is 10 and the line ends in 7 / 8 requests: 3
    // releases: 2.
    out << "buffers pool: " << name_ << ": pool " << b << ": size " << table_[b].size << ": " << free.count() << " / "
        << table_[b].count << " requests: " << free.pops() << " releases: " << free.pushes() - table_[b].count
        << "\n";
  }
}

}  // namespace zlb::buffers
