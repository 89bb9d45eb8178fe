// zlib stream wrapper: memory from malloc/free, default compression level.
#include "zlb/zlib/stream.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

namespace zlb::zlib {
namespace {

voidpf allocate(voidpf, uInt items, uInt size) {
  // zlib asks for items * size bytes; both are small, but keep the product honest.
  if (size != 0 && items > static_cast<uInt>(-1) / size) return Z_NULL;
  return std::malloc(static_cast<size_t>(items) * size);
}

void release(voidpf, voidpf address) { std::free(address); }

}  // namespace

stream::stream(modes mode) : mode_(mode) {
  // The init calls below read these hooks, so they must be set first. The rest of z_ is already
  // zeroed, which gives inflateInit the empty input it expects.
  z_.zalloc = allocate;
  z_.zfree = release;
  z_.opaque = Z_NULL;
  int rc = mode_ == compress ? deflateInit(&z_, Z_DEFAULT_COMPRESSION) : inflateInit(&z_);
  // A throw from here on skips the destructor, so deflateEnd or inflateEnd runs only for streams
  // that started.
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK)
    throw std::runtime_error(std::string("zlib: cannot start stream: ") + (z_.msg != nullptr ? z_.msg : zError(rc)));
}

stream::~stream() {
  if (mode_ == compress)
    deflateEnd(&z_);
  else
    inflateEnd(&z_);
}

int stream::process(unsigned char*& in, int& in_length, unsigned char*& out, int& out_length, bool finish) {
  // A negative length would turn into a huge uInt below; the caller's references stay untouched
  // here.
  if (in_length < 0 || out_length < 0) return Z_STREAM_ERROR;
  z_.next_in = in;
  z_.avail_in = static_cast<uInt>(in_length);
  z_.next_out = out;
  z_.avail_out = static_cast<uInt>(out_length);
  int flush = finish ? Z_FINISH : Z_NO_FLUSH;
  int rc = mode_ == compress ? deflate(&z_, flush) : inflate(&z_, flush);
  in = z_.next_in;
  // What remains never exceeds the int passed in, so the cast fits: 100 bytes given and 70
  // consumed leaves 30, with in moved on by 70.
  in_length = static_cast<int>(z_.avail_in);
  out = z_.next_out;
  out_length = static_cast<int>(z_.avail_out);
  return rc;
}

int stream::reset() { return mode_ == compress ? deflateReset(&z_) : inflateReset(&z_); }

}  // namespace zlb::zlib
