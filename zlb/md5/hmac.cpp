// HMAC-MD5 over the library's own MD5.
#include "zlb/md5/hmac.h"

#include "zlb/md5/sum.h"

#include <cstring>

namespace zlb::md5 {

namespace {
// Makes two passes with one MD5 object: first over the key block xored with 0x36 and the message,
// then over the key block xored with 0x5c and the first pass's digest.
constexpr int BLOCK = 64;
}

void hmac(const unsigned char* key, int key_length, const unsigned char* message, int message_length,
          unsigned char out[16]) {
  unsigned char k[BLOCK] = {};
  if (key_length > BLOCK) {
    sum s;
    s.append(key, key_length);
    s.finish(k, 16);
  } else if (key_length > 0) {
    std::memcpy(k, key, static_cast<std::size_t>(key_length));
  }
  unsigned char pad[BLOCK];
  for (int i = 0; i < BLOCK; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
  unsigned char inner[16];
  sum s;
  s.append(pad, BLOCK);
  s.append(message, message_length);
  s.finish(inner, sizeof inner);
  for (int i = 0; i < BLOCK; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  // finish() appends its padding to the running state, so the outer pass has to start again from
  // init().
  s.init();
  s.append(pad, BLOCK);
  s.append(inner, sizeof inner);
  s.finish(out, 16);
}

}  // namespace zlb::md5
