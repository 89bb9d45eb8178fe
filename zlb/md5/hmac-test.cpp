// HMAC-MD5 against the test cases of RFC 2202.
#include "zlb/md5/hmac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs each case through hmac_hex, which passes key and message with their lengths and receives a
// digest of 16 octets. hex turns that into 32 lower-case digits, the form in which the expected
// digests are written. The digits are padded, since an octet such as 0x0c must give "0c" for the
// texts to match.
std::string hex(const unsigned char* d) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    out += two;
  }
  return out;
}

std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char out[16];
  // size() leaves out the terminating zero, so only the octets of the case itself are counted.
  zlb::md5::hmac(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()), out);
  return hex(out);
}

}  // namespace

// The keys of 4, 16, 25 and 80 octets lie on both sides of MD5's 64-octet block, and the last
// message, with 73, is longer than a block too.
TEST(Hmac, Rfc2202TestCases) {
  struct hmac_case {
    std::string key, message, digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
                   "\x19"),
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      // A key longer than the block is digested first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.key, c.message), c.digest) << c.message;
}
