// One zlib stream (RFC 1950 format: zlib header, deflate data, Adler-32
// trailer), compressing or decompressing in steps over caller buffers.
#pragma once

#include <zlib.h>

namespace zlb::zlib {

enum modes { decompress = 0, compress = 1 };

class stream {
 public:
  explicit stream(modes mode);
  ~stream();
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;

  // One deflate or inflate call over the given buffers (Z_FINISH when finish
  // is set, Z_NO_FLUSH otherwise). The four references are advanced past what
  // was consumed and produced. Returns zlib's code: Z_OK (0) more to do,
  // Z_STREAM_END (1) done, anything else a failure or no progress possible.
  int process(unsigned char*& in, int& in_length, unsigned char*& out, int& out_length, bool finish);

  // Starts a new stream with the same settings.
  int reset();

  // Running Adler-32 of the uncompressed data seen so far.
  unsigned long crc() const { return z_.adler; }
  unsigned long total_in() const { return z_.total_in; }
  unsigned long total_out() const { return z_.total_out; }
  // zlib's text for the last failure, or "" when it gave none.
  const char* last_message() const { return z_.msg != nullptr ? z_.msg : ""; }

  modes mode() const { return mode_; }

 private:
  modes mode_;
  z_stream z_{};
};

}  // namespace zlb::zlib
