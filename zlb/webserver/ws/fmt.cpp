// The engine's formatting: a printf of its own behind every formatting
// function, the trace and error hooks and the request writes. An allocating
// output grows in steps of 64 characters while the next step stays within
// its maximum (the first step is always taken); what does not fit is cut and
// the text always ends in a NUL. There is deliberately no %n.
#include "zlb/webserver/ws/runtime.h"

#include <cstring>

namespace {

// Each public function sets up an output over a fixed buffer or a growing block, and format walks
// the format text and sends literals and converted arguments into it. Every character ends in put,
// which asks room for space and drops the character when there is none, so the conversions need no
// bounds checks of their own. One byte is held back throughout for the closing NUL, which is
// written once formatting is over. The returned counts are of characters stored, not of what the
// full text would have needed.
constexpr int STEP = 64;

// While buf is set, count stays below size, so buf[count] can always take the NUL. Where grows is
// false the buffer belongs to the caller and is never reallocated.
struct output {
  char* buf = nullptr;
  int size = 0;   // bytes of buf
  int count = 0;  // characters stored
  int max = 0;
  bool grows = false;
};

// Makes sure of space for one more character and the NUL. With a max of 100 the first step gives
// 64 bytes, the next would be 128 and is refused, so 63 characters are kept. When brealloc fails,
// buf and size stay as they were and the text so far can still be finished.
bool room(output& o) {
  if (o.count + 1 < o.size) return true;
  if (!o.grows) return false;
  const int next = o.size + STEP;
  if (o.size > 0 && next > o.max) return false;
  char* b = static_cast<char*>(brealloc(o.buf, next));
  if (b == nullptr) return false;
  o.buf = b;
  o.size = next;
  return true;
}

void put(output& o, char c) {
  if (room(o)) o.buf[o.count++] = c;
}

// A zero or negative n writes nothing, so callers pass width minus length without checking which
// is larger.
void put_run(output& o, char c, int n) {
  for (; n > 0; --n) put(o, c);
}

void put_text(output& o, const char* s, int n) {
  for (int i = 0; i < n; ++i) put(o, s[i]);
}

// A precision of -1 means none was given, which differs from 0: "%.0d" of 0 prints no digit, "%d"
// of 0 prints one.
struct spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
};

// A number's digits, its prefix (sign or 0x) and its padding.
void put_number(output& o, const spec& f, unsigned long magnitude, bool negative, bool is_signed, int base,
                bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits are collected lowest first and written out backwards at the end. Base 8 needs the most
  // of them, 22 for 64 bits.
  char text[72];
  int n = 0;
  // Zero with an explicit precision of 0 has no digits at all, only its sign and padding.
  if (!(magnitude == 0 && f.precision == 0)) {
    do {
      text[n++] = digits[magnitude % static_cast<unsigned>(base)];
      magnitude /= static_cast<unsigned>(base);
    } while (magnitude != 0);
  }
  // The alternate form marks only nonzero values: "%#x" of 255 gives 0xff, of 0 just 0.
  const bool nonzero = n > 0 && !(n == 1 && text[0] == '0');
  char prefix[3];
  int plen = 0;
  if (is_signed) {
    if (negative)
      prefix[plen++] = '-';
    else if (f.plus)
      prefix[plen++] = '+';
    else if (f.space)
      prefix[plen++] = ' ';
  } else if (f.alt && nonzero) {
    if (base == 16) {
      prefix[plen++] = '0';
      prefix[plen++] = upper ? 'X' : 'x';
    } else if (base == 8) {
      prefix[plen++] = '0';
    }
  }
  int zeros = f.precision > n ? f.precision - n : 0;
  int body = plen + zeros + n;
  // Zero padding is counted as leading zeros so that it lands between the prefix and the digits:
  // "%08d" of -42 has a body of 3, gains 5 zeros and prints -0000042. Left alignment or a
  // precision turns it off.
  if (f.zero && !f.left && f.precision < 0 && f.width > body) {
    zeros += f.width - body;
    body = f.width;
  }
  if (!f.left) put_run(o, ' ', f.width - body);
  put_text(o, prefix, plen);
  put_run(o, '0', zeros);
  while (n > 0) put(o, text[--n]);
  if (f.left) put_run(o, ' ', f.width - body);
}

// Null is tested first, before the alternate form would read a length byte through the pointer.
// The precision then cuts whatever length was found, so "%.3s" of null prints "(nu".
void put_string(output& o, const spec& f, const char* s) {
  int len;
  if (s == nullptr) {
    s = "(null)";
    len = 6;
  } else if (f.alt) {
    // A counted text: its first byte is the length.
    len = static_cast<unsigned char>(*s);
    ++s;
  } else {
    len = static_cast<int>(std::strlen(s));
  }
  if (f.precision >= 0 && f.precision < len) len = f.precision;
  if (!f.left) put_run(o, ' ', f.width - len);
  put_text(o, s, len);
  if (f.left) put_run(o, ' ', f.width - len);
}

// Takes the arguments in the order the text names them: a '*' width, then a '*' precision, then
// the value. The types read must match what the caller passed, as nothing here can check them.
void format(output& o, const char* fmt, va_list args) {
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      put(o, *p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      put(o, '%');
      ++p;
      continue;
    }
    spec f;
    // Flags may come in any order and repeat. A leading 0 is consumed here as a flag, so in "%08d"
    // the width that follows is 8.
    for (;; ++p) {
      if (*p == '-')
        f.left = true;
      else if (*p == '+')
        f.plus = true;
      else if (*p == ' ')
        f.space = true;
      else if (*p == '#')
        f.alt = true;
      else if (*p == '0')
        f.zero = true;
      else
        break;
    }
    if (*p == '*') {
      f.width = va_arg(args, int);
      // A negative width argument means left alignment in a field of its absolute size: -5 acts
      // like "%-5".
      if (f.width < 0) {
        f.left = true;
        f.width = -f.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') f.width = f.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      f.precision = 0;
      if (*p == '*') {
        f.precision = va_arg(args, int);
        // A negative precision argument counts as no precision.
        if (f.precision < 0) f.precision = -1;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') f.precision = f.precision * 10 + (*p++ - '0');
      }
      // Any precision switches zero padding off: "%08.3d" of 5 prints five blanks and 005.
      f.zero = false;
    }
    char size = 0;
    if (*p == 'h' || *p == 'l') size = *p++;
    const char c = *p;
    // The format ended inside a conversion, as in "50%". The break leaves the loop, since stepping
    // on would read past the NUL; the unfinished conversion prints nothing.
    if (c == '\0') break;
    ++p;
    switch (c) {
      case 'd':
      case 'i': {
        long v = size == 'l' ? va_arg(args, long) : va_arg(args, int);
        // A short reaches a variadic function as an int, so it is read as one and narrowed
        // afterwards.
        if (size == 'h') v = static_cast<short>(v);
        // Negating in unsigned arithmetic gives the right magnitude for the smallest long too,
        // whose positive value no long can hold.
        const unsigned long m = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        put_number(o, f, m, v < 0, true, 10, false);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // Without 'l' the value is read as unsigned int and widened without its sign, so an int of
        // -1 prints as ffffffff where int has 32 bits.
        unsigned long v = size == 'l' ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
        if (size == 'h') v = static_cast<unsigned short>(v);
        put_number(o, f, v, false, false, c == 'o' ? 8 : c == 'u' ? 10 : 16, c == 'X');
        break;
      }
      case 'c': {
        const char ch = static_cast<char>(va_arg(args, int));
        if (!f.left) put_run(o, ' ', f.width - 1);
        put(o, ch);
        if (f.left) put_run(o, ' ', f.width - 1);
        break;
      }
      case 's':
      case 'S':
        put_string(o, f, va_arg(args, const char*));
        break;
      case 'p': {
        char text[24] = "0x";
        int n = 2;
        auto v = reinterpret_cast<unsigned long>(va_arg(args, void*));
        char digits[20];
        int d = 0;
        do {
          digits[d++] = "0123456789abcdef"[v & 15];
          v >>= 4;
        } while (v != 0);
        while (d > 0) text[n++] = digits[--d];
        text[n] = '\0';
        spec s = f;
        // The text is an ordinary string. With the alternate flag left on, put_string would take
        // its first character, '0', for a length of 48; a precision would cut the address short.
        s.alt = false;
        s.precision = -1;
        put_string(o, s, text);
        break;
      }
      default:
        // An unknown conversion prints its letter and takes no argument.
        put(o, c);
        break;
    }
  }
}

// Tries once more for a block if none was had, so that even an empty text yields a string holding
// just a NUL. If that fails too, the result is null and the count 0.
int finish_alloc(output& o, char** result) {
  if (o.buf == nullptr && room(o)) o.count = 0;
  if (o.buf != nullptr) o.buf[o.count] = '\0';
  *result = o.buf;
  return o.count;
}

}  // namespace

// The block handed back in result belongs to the caller. The first step is taken before
// formatting, so it exists even when the text turns out empty.
int fmtValloc(char** result, int maximum, const char* format_text, va_list args) {
  output o;
  o.max = maximum;
  o.grows = true;
  room(o);
  format(o, format_text, args);
  return finish_alloc(o, result);
}

int fmtAlloc(char** result, int maximum, const char* format_text, ...) {
  va_list args;
  va_start(args, format_text);
  const int n = fmtValloc(result, maximum, format_text, args);
  va_end(args);
  return n;
}

// Holds at most size - 1 characters: "hello" into 4 bytes stores "hel" and returns 3. A null
// buffer or a size below 1 gives -1 with nothing written.
int fmtStatic(char* buffer, int size, const char* format_text, ...) {
  if (buffer == nullptr || size < 1) return -1;
  output o;
  o.buf = buffer;
  o.size = size;
  o.max = size;
  va_list args;
  va_start(args, format_text);
  format(o, format_text, args);
  va_end(args);
  buffer[o.count] = '\0';
  return o.count;
}

// Appends to the text in *result, or starts a new one when it is null, and returns the length of
// both together. The block may move and its old NUL is overwritten before the arguments are read,
// so none of them may point into the old text.
int fmtRealloc(char** result, int maximum, const char* format_text, ...) {
  output o;
  o.max = maximum;
  o.grows = true;
  if (*result != nullptr) {
    // Continue behind the existing text, in a block sized the way the
    // steps would have left it.
    const int len = static_cast<int>(std::strlen(*result));
    o.buf = *result;
    o.count = len;
    // The result is always larger than len, leaving space for the NUL: 70 characters give 128
    // bytes, and exactly 64 give 128 as well. The maximum is not asked here; it only limits later
    // steps.
    o.size = (len / STEP + 1) * STEP;
    char* b = static_cast<char*>(brealloc(o.buf, o.size));
    // Nothing is appended and *result still points to the old block.
    if (b == nullptr) return len;
    o.buf = b;
  } else {
    room(o);
  }
  va_list args;
  va_start(args, format_text);
  format(o, format_text, args);
  va_end(args);
  return finish_alloc(o, result);
}
