// The engine's string helpers. The engine works on single-byte text, so the
// conversions between its two text forms are plain copies.
#include "zlb/webserver/ws/runtime.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {
// Stays 0 until emfInstSet stores a value; the whole process shares this one word.
long instance_word = 0;
}

// Stops at the first character that is not a hex digit, so "0x1F;" gives 31, and null or text
// without digits gives 0.
unsigned int hextoi(const char* s) {
  if (s == nullptr) return 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  unsigned int v = 0;
  for (;; ++s) {
    const char c = *s;
    if (c >= '0' && c <= '9')
      v = v * 16 + static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v = v * 16 + static_cast<unsigned>(c - 'A' + 10);
    else
      return v;
  }
}

unsigned int gstrtoi(const char* s) {
  if (s == nullptr) return 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return hextoi(s);
  // Everything without the 0x prefix is read as decimal, so "010" gives 10, not 8.
  return static_cast<unsigned int>(std::atoi(s));
}

char* stritoa(int n, char* buffer, int width) {
  if (width <= 0) width = 10;
  if (buffer == nullptr) {
    // With no buffer passed in, the caller receives a balloc block of its own, 11 bytes at the
    // default width.
    buffer = static_cast<char*>(balloc(width + 1));
    if (buffer == nullptr) return nullptr;
  }
  fmtStatic(buffer, width, "%d", n);
  return buffer;
}

char* strlower(char* s) {
  if (s != nullptr)
    for (char* p = s; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

char* strupper(char* s) {
  if (s != nullptr)
    for (char* p = s; *p; ++p)
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

int strcmpci(const char* a, const char* b) {
  // A null on either side counts as equal, so a 0 result does not prove that both strings exist.
  if (a == nullptr || b == nullptr || a == b) return 0;
  for (;; ++a, ++b) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    const int ca = std::tolower(static_cast<unsigned char>(*a));
    const int cb = std::tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

// Copies exactly n bytes and adds no terminator; ballocUniToAsc writes its own.
char* uniToAsc(char* out, const char* in, int n) {
  if (n > 0) std::memcpy(out, in, static_cast<std::size_t>(n));
  return out;
}

char* ascToUni(char* out, const char* in, int n) { return uniToAsc(out, in, n); }

char* ballocUniToAsc(const char* s, int n) {
  if (n < 0) return nullptr;
  char* out = static_cast<char*>(balloc(n + 1));
  if (out == nullptr) return nullptr;
  uniToAsc(out, s, n);
  out[n] = '\0';
  return out;
}

char* ballocAscToUni(const char* s, int n) { return ballocUniToAsc(s, n); }

char* dirname(char* buffer, const char* name, int size) {
  // Two bytes are the least that hold "." or "/" with its terminator; a smaller buffer is left
  // untouched.
  if (buffer == nullptr || size < 2) return buffer;
  const char* slash = name ? std::strrchr(name, '/') : nullptr;
  if (slash == nullptr) {
    std::strcpy(buffer, ".");
  } else if (slash == name) {
    std::strcpy(buffer, "/");
  } else {
    // For "/a/b.htm" the last slash is at offset 2, which leaves "/a".
    int len = static_cast<int>(slash - name);
    // A longer directory is cut to fit, keeping one byte for the terminator.
    if (len > size - 1) len = size - 1;
    std::memcpy(buffer, name, static_cast<std::size_t>(len));
    buffer[len] = '\0';
  }
  return buffer;
}

const char* basicGetAddress() { return "localhost"; }
const char* basicGetProduct() { return "kelvane"; }
void emfInstSet(long value) { instance_word = value; }
long emfInstGet() { return instance_word; }
