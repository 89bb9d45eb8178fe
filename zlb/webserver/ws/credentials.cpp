// Digest challenges and responses, MD5 in the engine's forms, and Base64.
//
// The nonce key is made at random once per run of the program: a nonce
// can't be predicted from the time and realm alone.
#include "zlb/webserver/ws/credentials.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "platform/clock.h"

namespace {

constexpr int NONCE_KEY_LENGTH = 23;
constexpr int NONCE_TEXT_MAX = 256;
constexpr int DIGEST_TEXT_MAX = 255;
// Sent back unchanged by every client; not a secret.
constexpr const char* OPAQUE = "8a3d1c5e0f7b29641e5c8d0a3b7f2e91";

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The key is filled on the first call and the same buffer is returned afterwards. An empty first
// byte means it has not been made yet; the letters are all 'a' to 'z', so a filled key can't be
// mistaken for an empty one.
const char* nonce_key() {
  static char key[NONCE_KEY_LENGTH + 1] = "";
  if (key[0] == '\0') {
    std::random_device random;
    std::uniform_int_distribution<int> letter(0, 25);
    for (int i = 0; i < NONCE_KEY_LENGTH; ++i) key[i] = static_cast<char>('a' + letter(random));
    key[NONCE_KEY_LENGTH] = '\0';
  }
  return key;
}

struct issued_nonce {
  std::string nonce;
  long made_ms;
  // The highest count taken, 0 for none; the most of all once taken
  // without a count.
  unsigned long highest_nc;
};
// Oldest first.
std::deque<issued_nonce>& issued() {
  static std::deque<issued_nonce> nonces;
  return nonces;
}

// A nonce already in the list keeps its first time and its highest count, so remembering it again
// does not make used counts valid again. The oldest entry goes before the new one is added, which
// holds the list at WEBS_NONCES_KEPT.
void remember(const char* nonce) {
  auto& nonces = issued();
  for (const auto& n : nonces)
    if (n.nonce == nonce) return;
  if (nonces.size() >= WEBS_NONCES_KEPT) nonces.pop_front();
  nonces.push_back({nonce, emfNowMs(), 0});
}

// Challenges made in one second differ all the same.
unsigned long next_challenge = 0;

// The place in ALPHABET is the value: 'A' gives 0, 'a' 26 and '/' 63. The zero character is tested
// first because strchr would find the terminator and give 64, which is more than six bits. A
// character outside the alphabet counts as 0.
int sextet(char c) {
  const char* p = c ? std::strchr(ALPHABET, c) : nullptr;
  return p ? static_cast<int>(p - ALPHABET) : 0;
}

char* md5_of_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The formatted text is only a step on the way and is freed here; the caller frees the digest. The
// result is null when the text came out null or empty, as websMD5 makes no digest of that.
char* md5_of_format(const char* format, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  fmtValloc(&text, DIGEST_TEXT_MAX, format, args);
  va_end(args);
  char* digest = websMD5(text);
  bfreeSafe(text);
  return digest;
}

}  // namespace

char* websMD5binary(const unsigned char* data, int length) {
  zlb::md5::sum sum;
  sum.append(data, length);
  // Room for the 32 hex digits of an MD5 and the terminator.
  char* out = static_cast<char*>(balloc(33));
  if (out != nullptr) sum.finish(out, 33);
  return out;
}

char* websMD5(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  return websMD5binary(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

char* websCalcNonce(websRec* wp) {
  const time_t now = zt::platform::current_clock().wall().tv_sec;
  struct tm parts;
  char when[64] = "";
  if (localtime_r(&now, &parts) != nullptr) std::strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Y\n", &parts);
  char* text = nullptr;
  // The counter goes up before it is used, so two challenges with the same second and realm still
  // hash different texts, even when the time could not be formatted and is empty.
  fmtAlloc(&text, NONCE_TEXT_MAX, "%s:%s:%s:%lu", nonce_key(), when, wp->digestRealm, ++next_challenge);
  char* nonce = websMD5(text);
  bfreeSafe(text);
  if (nonce != nullptr) remember(nonce);
  return nonce;
}

long websNonceAge(const char* nonce) {
  if (nonce == nullptr) return -1;
  for (const auto& n : issued())
    if (n.nonce == nonce) return emfNowMs() - n.made_ms;
  return -1;
}

// The count is checked before the list is searched, and the entry changes only when the use is
// accepted. After counts 00000001 and 00000003, a late 00000002 gives 0, because 2 is not above
// the stored 3.
int websNonceUse(const char* nonce, const char* nc) {
  if (nonce == nullptr) return 0;
  unsigned long count = 0;
  if (nc != nullptr) {
    // strtoul alone would also take spaces, a sign or a "0x" prefix, so the text must be exactly
    // eight hex digits first.
    if (std::strlen(nc) != 8 || std::strspn(nc, "0123456789abcdefABCDEF") != 8) return 0;
    count = std::strtoul(nc, nullptr, 16);
    if (count == 0) return 0;
  }
  for (auto& n : issued()) {
    if (n.nonce != nonce) continue;
    if (nc == nullptr) {
      if (n.highest_nc != 0) return 0;
      // With the largest value stored, no later count can be higher, and a second use without a
      // count finds it nonzero: the nonce is spent both ways.
      n.highest_nc = ULONG_MAX;
      return 1;
    }
    if (count <= n.highest_nc) return 0;
    n.highest_nc = count;
    return 1;
  }
  return 0;
}

char* websCalcOpaque(websRec*) { return bstrdup(OPAQUE); }

char* websCalcDigest(websRec* wp) {
  char* ha1 = md5_of_format("%s:%s:%s", wp->userName, wp->digestRealm, wp->password);
  char* ha2 = md5_of_format("%s:%s", websGetVar(wp, "REQUEST_METHOD", ""), wp->digestUri);
  char* response;
  // The count and the client's nonce enter the hash only when a qop was given. Both forms use the
  // hex text of ha1 and ha2, so these can be freed only after the response is made.
  if (wp->digestQop != nullptr)
    response = md5_of_format("%s:%s:%s:%s:%s:%s", ha1, wp->digestNonce, wp->digestNc, wp->digestCnonce,
                             wp->digestQop, ha2);
  else
    response = md5_of_format("%s:%s:%s", ha1, wp->digestNonce, ha2);
  bfreeSafe(ha1);
  bfreeSafe(ha2);
  return response;
}

void MD5Init(MD5_CONTEXT* context) { context->sum.init(); }

void MD5Update(MD5_CONTEXT* context, const unsigned char* data, unsigned int length) {
  context->sum.append(data, static_cast<int>(length));
}

void MD5Final(unsigned char digest[16], MD5_CONTEXT* context) { context->sum.finish(digest, 16); }

// Decoding ends at the first '=' or at the end of the text. Each round takes up to four
// characters, and a group of k characters yields k - 1 bytes: "TWE=" has three before the padding
// and gives the two bytes "Ma".
int websDecode64(char* out, const char* in, int outSize) {
  static const char TOO_BIG[] = "String too big";
  if (out == nullptr || outSize < 1) return -1;
  out[0] = '\0';
  int n = 0;
  const char* p = in ? in : "";
  while (*p && *p != '=') {
    unsigned bits = 0;
    int chars = 0;
    for (; chars < 4 && *p && *p != '='; ++chars, ++p) bits |= static_cast<unsigned>(sextet(*p)) << (18 - 6 * chars);
    const int bytes = chars - 1;
    // Equality fails too, because one byte must stay free for the terminator: three decoded bytes
    // need an outSize of at least 4.
    if (n + bytes >= outSize) {
      std::strncpy(out, TOO_BIG, static_cast<std::size_t>(outSize));
      out[outSize - 1] = '\0';
      return -1;
    }
    for (int i = 0; i < bytes; ++i) out[n++] = static_cast<char>((bits >> (16 - 8 * i)) & 0xff);
    out[n] = '\0';
  }
  return 0;
}

void websEncode64(char* out, const char* in, int outSize) {
  if (out == nullptr || outSize < 1) return;
  const auto* p = reinterpret_cast<const unsigned char*>(in ? in : "");
  std::size_t len = std::strlen(reinterpret_cast<const char*>(p));
  int n = 0;
  // A group is written only when its four characters and the terminator fit, so the output ends on
  // a whole group. With outSize 8 one group is written, as a second would need 9.
  for (std::size_t i = 0; i < len && n + 4 < outSize; i += 3) {
    const unsigned b0 = p[i], b1 = i + 1 < len ? p[i + 1] : 0, b2 = i + 2 < len ? p[i + 2] : 0;
    const unsigned bits = (b0 << 16) | (b1 << 8) | b2;
    out[n++] = ALPHABET[(bits >> 18) & 63];
    out[n++] = ALPHABET[(bits >> 12) & 63];
    // Missing input bytes were taken as zero bits, and '=' marks their places: "M" becomes "TQ=="
    // and "Ma" becomes "TWE=".
    out[n++] = i + 1 < len ? ALPHABET[(bits >> 6) & 63] : '=';
    out[n++] = i + 2 < len ? ALPHABET[bits & 63] : '=';
  }
  out[n] = '\0';
}
