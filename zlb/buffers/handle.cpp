// Taking, filling and giving back a buffer through a handle.
#include "zlb/buffers/handle.h"

#include <algorithm>
#include <cstring>

#include "zlb/buffers/pool.h"

namespace zlb::buffers {

handle::handle(pool& p) : pool_(&p) { p.handles_.push_back(*this); }

// The guard nests: release() enters the section again, so giving the buffer back and leaving the
// pool's handle list form one step. With a null pool_ there is no list to leave.
handle::~handle() {
  zlb::os::interrupts_guard g;
  release();
  if (pool_) pool_->handles_.remove(*this);
}

void handle::request(int size, bool allow_smaller) {
  zlb::os::interrupts_guard g;
  // A held buffer is kept even when it is smaller than size, so a caller that needs a larger one
  // must release first, as hold_at_least() does.
  if (buffer_ || !pool_) return;
  buffer* b = pool_->request(size, allow_smaller);
  if (!b) return;
  b->place = in_handle;
  b->fill = 0;
  b->flags = 0;
  b->user_a = b->user_b = 0;
  // Balances the decrement in buffer::release(), which returns early at a count of 0; without it
  // the buffer would never reach its free list again.
  ++b->references;
  buffer_ = b;
}

void handle::release() {
  zlb::os::interrupts_guard g;
  if (!buffer_) return;
  buffer_->release();
  buffer_ = nullptr;
}

// Releases before requesting because request() does nothing while a buffer is held, so the old
// contents are gone even when this fails. The size is checked again after the request since the
// pool may hand out less than asked: 3000 bytes can yield a 2048 buffer, which is given back.
bool handle::hold_at_least(int size) {
  if (buffer_ && buffer_->size >= size) return true;
  release();
  request(size, false);
  if (buffer_ && buffer_->size >= size) return true;
  release();
  return false;
}

void handle::copy(unsigned char const* data, int length) {
  length = std::max(length, 0);
  if (!hold_at_least(length)) throw error("handle(copy(data))", "buffer request failed");
  if (length > 0) std::memcpy(buffer_->data, data, static_cast<std::size_t>(length));
  buffer_->fill = length;
}

void handle::copy(char const* data, int length) { copy(reinterpret_cast<unsigned char const*>(data), length); }

void handle::copy(handle& other) {
  if (&other == this) return;
  if (!other.buffer_) {
    release();
    return;
  }
  buffer const& from = *other.buffer_;
  // Sized by the fill, not the capacity: 5 bytes in a 512 buffer fit a held 64 one.
  if (!hold_at_least(from.fill)) throw error("handle(copy)", "buffer request failed");
  if (from.fill > 0) std::memcpy(buffer_->data, from.data, static_cast<std::size_t>(from.fill));
  buffer_->fill = from.fill;
  buffer_->user_a = from.user_a;
  buffer_->user_b = from.user_b;
  buffer_->flags = from.flags;
}

buffer& handle::held(char const* where) const {
  if (!buffer_) throw error(where, "no buffer assigned");
  return *buffer_;
}

int handle::get_data_size() { return held("handle(get_data_size)").size; }

int handle::get_data_fill() { return held("handle(get_data_fill)").fill; }

void handle::set_data_fill(int n) {
  buffer& b = held("handle(set_data_fill)");
  b.fill = std::clamp(n, 0, b.size);
}

unsigned char* handle::operator[](int i) {
  buffer& b = held("handle([])");
  // The bound is the capacity, so bytes past the fill can be written before set_data_fill() counts
  // them.
  if (i < 0 || i >= b.size) throw error("handle([])", "index out of range");
  return b.data + i;
}

unsigned long handle::get_flags() const { return held("handle(get_flags)").flags; }

void handle::set_flags(unsigned long flags) const {
  held("handle(set_flags)").flags = static_cast<std::uint32_t>(flags);
}

int handle::get_user_a() const { return held("handle(get_user_a)").user_a; }

int handle::get_user_b() const { return held("handle(get_user_b)").user_b; }

void handle::set_users(int user_a, int user_b) const {
  buffer& b = held("handle(set_users)");
  b.user_a = user_a;
  b.user_b = user_b;
}

}  // namespace zlb::buffers
