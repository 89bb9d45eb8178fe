// MD5 block processing after RFC 1321.
#include "zlb/md5/sum.h"

#include <cstring>

namespace zlb::md5 {

namespace {

// The round constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations of each round's four steps.
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t rotate_left(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void encode_le(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t decode_le(const unsigned char* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
         std::uint32_t(in[3]) << 24;
}

// One step of a round: the round's function of b, c and d, the message word,
// the constant, the rotation. The word and the constant are added first: they
// and a are known before b is, which the step before has only just made.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x, std::uint32_t t,
                 int s) {
  a += x + t;
  a = b + rotate_left(a + F(b, c, d), s);
}

// The second round's function, (b & d) | (c & ~d), as a sum of its two
// disjoint halves: the half without b goes in before b is known.
inline void step2(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                  std::uint32_t t, int s) {
  a += x + t + (c & ~d);
  a = b + rotate_left(a + (b & d), s);
}

inline std::uint32_t f1(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return d ^ (b & (c ^ d)); }
inline std::uint32_t f3(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return b ^ c ^ d; }
inline std::uint32_t f4(std::uint32_t b, std::uint32_t c, std::uint32_t d) { return c ^ (b | ~d); }

}  // namespace

sum::sum() { init(); }

void sum::init() {
  count_[0] = count_[1] = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  std::memset(buffer_, 0, sizeof buffer_);
}

// Each round in groups of four steps with the registers in turn, the loops
// unrolled: every word index, constant and rotation is then known to the
// compiler, and no value moves between registers from one step to the next.
void sum::transform(const unsigned char* block) {
  std::uint32_t x[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) x[i] = decode_le(block + 4 * i);

  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    step<f1>(a, b, c, d, x[i], T[i], S[0][0]);
    step<f1>(d, a, b, c, x[i + 1], T[i + 1], S[0][1]);
    step<f1>(c, d, a, b, x[i + 2], T[i + 2], S[0][2]);
    step<f1>(b, c, d, a, x[i + 3], T[i + 3], S[0][3]);
  }
#pragma GCC unroll 4
  for (int i = 16; i < 32; i += 4) {
    step2(a, b, c, d, x[(5 * i + 1) % 16], T[i], S[1][0]);
    step2(d, a, b, c, x[(5 * i + 6) % 16], T[i + 1], S[1][1]);
    step2(c, d, a, b, x[(5 * i + 11) % 16], T[i + 2], S[1][2]);
    step2(b, c, d, a, x[(5 * i + 16) % 16], T[i + 3], S[1][3]);
  }
#pragma GCC unroll 4
  for (int i = 32; i < 48; i += 4) {
    step<f3>(a, b, c, d, x[(3 * i + 5) % 16], T[i], S[2][0]);
    step<f3>(d, a, b, c, x[(3 * i + 8) % 16], T[i + 1], S[2][1]);
    step<f3>(c, d, a, b, x[(3 * i + 11) % 16], T[i + 2], S[2][2]);
    step<f3>(b, c, d, a, x[(3 * i + 14) % 16], T[i + 3], S[2][3]);
  }
#pragma GCC unroll 4
  for (int i = 48; i < 64; i += 4) {
    step<f4>(a, b, c, d, x[(7 * i) % 16], T[i], S[3][0]);
    step<f4>(d, a, b, c, x[(7 * i + 7) % 16], T[i + 1], S[3][1]);
    step<f4>(c, d, a, b, x[(7 * i + 14) % 16], T[i + 2], S[3][2]);
    step<f4>(b, c, d, a, x[(7 * i + 21) % 16], T[i + 3], S[3][3]);
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void sum::append(const unsigned char* data, int length) {
  if (length < 1) return;
  const unsigned len = static_cast<unsigned>(length);
  unsigned index = (count_[0] >> 3) & 0x3f;

  // The bit count, carried into the high word.
  const std::uint32_t bits = std::uint32_t(len) << 3;
  count_[0] += bits;
  if (count_[0] < bits) ++count_[1];
  count_[1] += std::uint32_t(len) >> 29;

  unsigned done = 0;
  const unsigned room = 64 - index;
  if (index != 0) {
    if (len < room) {
      std::memcpy(buffer_ + index, data, len);
      return;
    }
    std::memcpy(buffer_ + index, data, room);
    transform(buffer_);
    done = room;
  }
  // Whole blocks straight from the caller's data.
  for (; done + 64 <= len; done += 64) transform(data + done);
  std::memcpy(buffer_, data + done, len - done);
}

void sum::append(const char* data, int length) { append(reinterpret_cast<const unsigned char*>(data), length); }

bool sum::finish(unsigned char* out, int size) {
  if (size < 16) return false;
  unsigned char bits[8];
  encode_le(bits, count_[0]);
  encode_le(bits + 4, count_[1]);

  // 0x80 and zeros up to 56 modulo 64, then the bit count of the message.
  static const unsigned char padding[64] = {0x80};
  const unsigned index = (count_[0] >> 3) & 0x3f;
  const unsigned pad = index < 56 ? 56 - index : 120 - index;
  append(padding, static_cast<int>(pad));
  append(bits, 8);

  for (int i = 0; i < 4; ++i) encode_le(out + 4 * i, state_[i]);
  return true;
}

bool sum::finish(char* out, int size) {
  if (size < 33) return false;
  static const char digits[] = "0123456789abcdef";
  unsigned char digest[16];
  finish(digest, sizeof digest);
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  out[32] = '\0';
  return true;
}

}  // namespace zlb::md5
