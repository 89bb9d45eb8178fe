// The buffer pool: fixed-size buffers in size classes (buckets), all
// allocated at set-up, so that nothing is allocated while data flow.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zlb/buffers/buffer.h"
#include "zlb/buffers/list.h"

namespace zlb::buffers {

class handle;
class queue;

// One bucket of the set-up table; a table ends with a row of size -1 and
// lists its rows in ascending order of size.
struct pool_setup {
  int size;   // bytes per buffer
  int count;  // buffers in the bucket
};

class pool {
 public:
  // initialise() must follow.
  explicit pool(char const* name);
  pool(char const* name, pool_setup const* table);
  // Takes back the buffers of the handles and queues still bound to the pool
  // and detaches them; the pool must outlive their use.
  ~pool();
  pool(pool const&) = delete;
  pool& operator=(pool const&) = delete;

  // Sets the pool up once; a second call does nothing.
  void initialise(pool_setup const* table);

  // A free buffer of the bucket for size or a larger one; with allow_smaller
  // also a smaller one. Null when none is free. A size beyond the largest
  // row is served from the largest bucket: check the capacity.
  buffer* request(int size, bool allow_smaller);
  int choose_bucket(int size) const;
  // The size of the last row.
  int largest_buffer() const;

  void print_stats(std::ostream& out) const;

 private:
  friend class handle;
  friend class queue;

  std::string name_;
  std::vector<pool_setup> table_;
  int buckets_ = 0;
  std::vector<std::unique_ptr<buffer[]>> buffers_;
  std::vector<std::unique_ptr<unsigned char[]>> data_;
  std::unique_ptr<zlb::list::list<buffer>[]> free_;
  zlb::list::list<handle> handles_;
  zlb::list::list<queue> queues_;
  bool initialised_ = false;
};

}  // namespace zlb::buffers
