// A holder's grip on at most one buffer of a pool. The data bytes are the
// holder's alone while it holds the buffer.
#pragma once

#include "zlb/buffers/buffer.h"
#include "zlb/buffers/error.h"
#include "zlb/buffers/list.h"

namespace zlb::buffers {

class pool;
class queue;

class handle : public zlb::list::node {
 public:
  explicit handle(pool& p);
  // Gives the buffer back and leaves the pool.
  ~handle();
  // A buffer has one holder: handles are neither copied nor moved (copy()
  // copies the contents).
  handle(handle const&) = delete;
  handle& operator=(handle const&) = delete;

  // Takes a buffer from the pool when none is held; stays empty when the
  // pool has none.
  void request(int size, bool allow_smaller);
  void release();
  // Whether a buffer is held.
  bool holds_buffer() const { return buffer_ != nullptr; }

  // Holds a buffer of at least length bytes with a copy of the data; throws
  // "handle(copy(data))", "buffer request failed" when none can be had.
  void copy(unsigned char const* data, int length);
  void copy(char const* data, int length);
  // A copy of other's data, fill, users and flags, or empty when other is;
  // throws "handle(copy)", "buffer request failed".
  void copy(handle& other);

  // Each accessor throws "no buffer assigned" when no buffer is held.
  int get_data_size();
  int get_data_fill();
  // At most the capacity.
  void set_data_fill(int n);
  // Data byte i, which must lie below the capacity.
  unsigned char* operator[](int i);
  unsigned long get_flags() const;
  void set_flags(unsigned long flags) const;
  // The user the data belong to, as matched by queue::find_and_release_user.
  int get_user_a() const;
  int get_user_b() const;
  void set_users(int user_a, int user_b) const;

 private:
  friend class pool;
  friend class queue;

  buffer& held(char const* where) const;
  // Ensures a held buffer of at least size bytes, prepared as by request.
  bool hold_at_least(int size);

  pool* pool_;
  buffer* buffer_ = nullptr;
};

}  // namespace zlb::buffers
