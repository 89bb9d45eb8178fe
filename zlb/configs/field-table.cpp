// Reading and writing a one-letter record through its field table.
#include "zlb/configs/field-table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "zlb/configs/tokenise.h"
#include "zlb/tcpip/resolver.h"

namespace zlb::configs {

namespace {

// The port kind holds larger numbers to this, while read_local_address ignores them: 99999 is read
// as 65535 by the one and leaves the port as it was in the other.
constexpr int max_port = 65535;

// Null comes back as null, so callers test the result once, after the call.
const char* skip_blanks(const char* text) {
  while (text && *text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// Moves the caller's pointer past all the digits but stops adding once the value exceeds INT_MAX,
// so a long run cannot overflow. "99999999999" freezes at 9999999999, still above INT_MAX, which
// tells the callers to hold it to the limit.
long long digits(const char*& text) {
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    if (v <= INT_MAX) v = v * 10 + (*text - '0');
    ++text;
  }
  return v;
}

field row(char letter, field_kind kind, field_range range = {}) {
  field f;
  f.letter = letter;
  f.kind = kind;
  // The range is only carried along; the readers and writers here do not apply it to the member.
  f.range = range;
  return f;
}

// A whole decimal number within min..max: blanks and a sign may come
// before it, nothing after.
bool read_whole(const char* text, long min, long max, long& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Refuses a text without digits, anything after the number (even a blank, as in "12 "),
  // overflow, and values outside the bounds. out is written only past this point.
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

// A flag shares the reader of its number kind, which decides odd texts: "4294967296" is held to
// INT_MAX and so is on for flag, but wraps to 0 and is off for wrapped_flag. The default branch
// serves count and count_flag.
int read_as_int(const field& f, const char* value) {
  switch (f.kind) {
    case field_kind::number:
    case field_kind::flag:
      return read_number(value);
    case field_kind::signed_count:
      return read_signed_count(value);
    case field_kind::unsigned_number:
    case field_kind::unsigned_flag:
      return read_unsigned_number(value);
    case field_kind::wrapped_number:
    case field_kind::wrapped_flag:
      return read_wrapped_number(value);
    default:
      return read_count(value);
  }
}

// The kind picks the reader and the non-null pointers pick where the result goes, so a kind and
// its pointer must match as the row functions below pair them.
void read_field(const field& f, const char* value) {
  switch (f.kind) {
    case field_kind::flag:
    case field_kind::count_flag:
    case field_kind::unsigned_flag:
    case field_kind::wrapped_flag: {
      // Any number but 0 is on, so "2" and "-1" both switch a flag on; for count_flag "-1" reads
      // as 0 and is off.
      bool on = read_as_int(f, value) != 0;
      if (f.boolean) *f.boolean = on;
      if (f.shared_boolean) f.shared_boolean->store(on);
      if (f.shared_integer) f.shared_integer->store(on ? 1 : 0);
      break;
    }
    case field_kind::unsigned_number:
      // A sign wraps and only the low 32 bits are kept: "-1" gives 4294967295 and "4294967301"
      // gives 5.
      if (f.whole) *f.whole = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
      if (f.shared_whole) f.shared_whole->store(static_cast<unsigned>(std::strtoul(value, nullptr, 10)));
      if (f.integer) *f.integer = read_unsigned_number(value);
      if (f.shared_integer) f.shared_integer->store(read_unsigned_number(value));
      break;
    case field_kind::number:
    case field_kind::count:
    case field_kind::signed_count:
    case field_kind::wrapped_number: {
      int v = read_as_int(f, value);
      if (f.integer) *f.integer = v;
      if (f.shared_integer) f.shared_integer->store(v);
      // A count reaches an unsigned member through an int, so "4000000000" arrives as 2147483647.
      if (f.whole) *f.whole = static_cast<unsigned>(v);
      break;
    }
    case field_kind::text:
      *f.string = value;
      break;
    case field_kind::address:
      // Unlike whole_address, a text that is no dotted address does not keep the old one but makes
      // the member invalid.
      if (!read_dotted(value, *f.ip)) f.ip->invalidate();
      break;
    case field_kind::local_address:
      read_local_address(value, *f.ip);
      break;
    case field_kind::port: {
      int p = std::min(read_count(value), max_port);
      if (f.ip) f.ip->set_port(p);
      if (f.port_number) *f.port_number = static_cast<unsigned short>(p);
      break;
    }
    case field_kind::host:
      f.peer->SetHost(value);
      break;
    case field_kind::whole_number:
    case field_kind::whole_flag: {
      if (f.whole) {
        // The result can be ignored, because a refused text leaves the member as it was.
        read_whole_number(value, *f.whole);
        break;
      }
      int v = 0;
      if (!read_whole_number(value, v)) break;
      if (f.integer) *f.integer = v;
      if (f.shared_integer) f.shared_integer->store(v);
      if (f.boolean) *f.boolean = v != 0;
      break;
    }
    case field_kind::whole_address:
      read_dotted(value, *f.ip);
      break;
    case field_kind::other:
      // The reader must be set: calling an empty std::function throws.
      f.read(value);
      break;
  }
}

std::string field_value(const field& f) {
  switch (f.kind) {
    case field_kind::flag:
    case field_kind::count_flag:
    case field_kind::unsigned_flag:
    case field_kind::wrapped_flag:
    case field_kind::whole_flag:
      // The number is written as it stands, not reduced to 0 or 1, so a value stored elsewhere in
      // the program shows through.
      if (f.shared_integer) return std::to_string(f.shared_integer->load());
      return (f.boolean ? *f.boolean : f.shared_boolean->load()) ? "1" : "0";
    case field_kind::unsigned_number:
      // Written as an int, 4294967295 becomes "-1", which the reader of this kind wraps back to
      // 4294967295.
      if (f.whole) return std::to_string(static_cast<int>(*f.whole));
      if (f.shared_whole) return std::to_string(static_cast<int>(f.shared_whole->load()));
      if (f.shared_integer) return std::to_string(f.shared_integer->load());
      return std::to_string(*f.integer);
    case field_kind::whole_number:
      if (f.whole) return std::to_string(static_cast<int>(*f.whole));
      [[fallthrough]];
    case field_kind::number:
    case field_kind::count:
    case field_kind::signed_count:
    case field_kind::wrapped_number:
      // The last line takes the unsigned member for granted, so a row of these kinds needs one of
      // the three pointers.
      if (f.integer) return std::to_string(*f.integer);
      if (f.shared_integer) return std::to_string(f.shared_integer->load());
      return std::to_string(*f.whole);
    case field_kind::text:
      return *f.string;
    case field_kind::address:
    case field_kind::local_address:
    case field_kind::whole_address:
      // The port is not part of this text; a record that has to keep it needs a port row as well.
      return f.ip->get_address_str();
    case field_kind::port:
      return std::to_string(f.ip ? f.ip->get_host_port() : *f.port_number);
    case field_kind::host:
      return f.peer->host;
    case field_kind::other:
      return f.write();
  }
  return {};
}

// The rows' items, between ';' or each followed by one; cut to what a
// record holds unless whole.
std::string joined(const field_table& table, bool terminated, bool whole = false) {
  // The text is built in full and cut at the end, so a cut can fall inside an item and lose the
  // later ones: 300 letters under 'l' leave "l=" and 194 letters, 196 in all.
  std::string text;
  for (const field& f : table) {
    // Skipped before the separator is added, so a read-only row leaves no stray ';'.
    if (f.kind == field_kind::other && !f.write) continue;
    // Every item adds at least its '=', so an empty text means that this is the first one.
    if (!text.empty() && !terminated) text += ';';
    text += f.letter;
    text += '=';
    text += field_value(f);
    if (terminated) text += ';';
  }
  // No record holds more.
  if (!whole && text.size() > static_cast<std::size_t>(element::max_value)) text.resize(element::max_value);
  return text;
}

}  // namespace

// The row keeps the member's address, not its value, so the member must outlive the table; a table
// may be built once and used for many reads and writes. The same holds for the other row functions
// that take a member.
field number(char letter, int& member, field_range range) {
  field f = row(letter, field_kind::number, range);
  f.integer = &member;
  return f;
}

field number(char letter, std::atomic<int>& member, field_range range) {
  field f = row(letter, field_kind::number, range);
  f.shared_integer = &member;
  return f;
}

field unsigned_number(char letter, unsigned& member, field_range range) {
  field f = row(letter, field_kind::unsigned_number, range);
  f.whole = &member;
  return f;
}

// The int takes the low 32 bits, so "4294967295" reads as -1 where number would hold it to
// INT_MAX.
field unsigned_number(char letter, int& member, field_range range) {
  field f = row(letter, field_kind::unsigned_number, range);
  f.integer = &member;
  return f;
}

field count(char letter, int& member, field_range range) {
  field f = row(letter, field_kind::count, range);
  f.integer = &member;
  return f;
}

field count(char letter, unsigned& member, field_range range) {
  field f = row(letter, field_kind::count, range);
  f.whole = &member;
  return f;
}

// Differs from count in taking a sign: "-5" is -5 here and 0 there.
field signed_count(char letter, int& member) {
  field f = row(letter, field_kind::signed_count);
  f.integer = &member;
  return f;
}

field flag(char letter, bool& member) {
  field f = row(letter, field_kind::flag);
  f.boolean = &member;
  return f;
}

field flag(char letter, std::atomic<bool>& member) {
  field f = row(letter, field_kind::flag);
  f.shared_boolean = &member;
  return f;
}

// Reading stores only 0 or 1 in the member.
field flag(char letter, std::atomic<int>& member) {
  field f = row(letter, field_kind::flag);
  f.shared_integer = &member;
  return f;
}

field unsigned_number(char letter, std::atomic<int>& member, field_range range) {
  field f = row(letter, field_kind::unsigned_number, range);
  f.shared_integer = &member;
  return f;
}

field unsigned_number(char letter, std::atomic<unsigned>& member) {
  field f = row(letter, field_kind::unsigned_number);
  f.shared_whole = &member;
  return f;
}

field count_flag(char letter, bool& member) {
  field f = row(letter, field_kind::count_flag);
  f.boolean = &member;
  return f;
}

field unsigned_flag(char letter, bool& member) {
  field f = row(letter, field_kind::unsigned_flag);
  f.boolean = &member;
  return f;
}

field unsigned_flag(char letter, std::atomic<bool>& member) {
  field f = row(letter, field_kind::unsigned_flag);
  f.shared_boolean = &member;
  return f;
}

field wrapped_number(char letter, int& member) {
  field f = row(letter, field_kind::wrapped_number);
  f.integer = &member;
  return f;
}

field wrapped_flag(char letter, bool& member) {
  field f = row(letter, field_kind::wrapped_flag);
  f.boolean = &member;
  return f;
}

field text(char letter, std::string& member, field_range range) {
  field f = row(letter, field_kind::text, range);
  f.string = &member;
  return f;
}

field address(char letter, zlb::tcpip::address& member) {
  field f = row(letter, field_kind::address);
  f.ip = &member;
  return f;
}

// Reads an optional port along with the address but writes the address alone.
field local_address(char letter, zlb::tcpip::address& member) {
  field f = row(letter, field_kind::local_address);
  f.ip = &member;
  return f;
}

field port(char letter, zlb::tcpip::address& member) {
  field f = row(letter, field_kind::port);
  f.ip = &member;
  return f;
}

field port(char letter, unsigned short& member) {
  field f = row(letter, field_kind::port);
  f.port_number = &member;
  return f;
}

field host(char letter, zlb::tcpip::FQDNAddress& member) {
  field f = row(letter, field_kind::host);
  f.peer = &member;
  return f;
}

field whole_number(char letter, int& member, field_range range) {
  field f = row(letter, field_kind::whole_number, range);
  f.integer = &member;
  return f;
}

field whole_number(char letter, unsigned& member, field_range range) {
  field f = row(letter, field_kind::whole_number, range);
  f.whole = &member;
  return f;
}

field whole_number(char letter, std::atomic<int>& member, field_range range) {
  field f = row(letter, field_kind::whole_number, range);
  f.shared_integer = &member;
  return f;
}

field whole_flag(char letter, bool& member) {
  field f = row(letter, field_kind::whole_flag);
  f.boolean = &member;
  return f;
}

field whole_address(char letter, zlb::tcpip::address& member) {
  field f = row(letter, field_kind::whole_address);
  f.ip = &member;
  return f;
}

field other(char letter, std::function<void(const char*)> read, std::function<std::string()> write) {
  field f = row(letter, field_kind::other);
  f.read = std::move(read);
  f.write = std::move(write);
  return f;
}

field other(char letter, field_range range, std::function<void(const char*)> read, std::function<std::string()> write) {
  field f = other(letter, std::move(read), std::move(write));
  f.range = range;
  return f;
}

// Letter 0 marks the row that read_fields falls back on, and the null writer keeps it out of the
// written text.
field other_letters(std::function<void(const char*)> read) { return other(0, std::move(read), nullptr); }

// Walks the element's value in place, one item at a time, and hands each to its row. Items without
// a row are passed over, members without an item keep their value, and a repeated letter ends with
// its last item.
void read_fields(element& e, const field_table& table, char last_key) {
  // The row of a letter, or else the row of the letters no row names.
  auto row_of = [&table](char key) -> const field* {
    const field* rest = nullptr;
    for (const field& f : table) {
      // The first row of a letter wins, wherever the fallback row stands; of several fallback rows
      // the last is used.
      if (f.letter == key) return &f;
      if (f.letter == 0) rest = &f;
    }
    return rest;
  };
  char* value = nullptr;
  char* next = nullptr;
  // The walk cuts the value up while it runs, so the loop goes on until the tokeniser returns 0;
  // leaving early would leave the separators cut. value points into the element and is good only
  // for the current item.
  while (char key = tokenise_element(e, ';', value, next, last_key))
    if (const field* f = row_of(key)) read_field(*f, value);
}

std::string fields_text(const field_table& table) { return joined(table, false); }

std::string terminated_fields_text(const field_table& table) { return joined(table, true); }

std::string whole_fields_text(const field_table& table) { return joined(table, false, true); }

// The text goes in as an argument, so a '%' in a member is not taken for a format. The element's
// validator is not asked.
void write_fields(element& e, const field_table& table) { e.formatted_set("%s", fields_text(table).c_str()); }

int read_number(const char* text) {
  if (text == nullptr) return 0;
  // strtol itself stops at the limits of long, and the tests below narrow that to int, so
  // "-99999999999" gives INT_MIN.
  long v = std::strtol(text, nullptr, 10);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// Keeps the low 32 bits: "4294967296" gives 0. text must not be null.
int read_unsigned_number(const char* text) { return static_cast<int>(std::strtoul(text, nullptr, 10)); }

// Wraps instead of holding to the limits: "2147483648" gives INT_MIN and "4294967297" gives 1. A
// number too big for long stops at its maximum, whose low 32 bits read as -1. text must not be
// null.
int read_wrapped_number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

bool read_whole_number(const char* text, int& out) {
  long v = 0;
  if (!read_whole(text, INT_MIN, INT_MAX, v)) return false;
  out = static_cast<int>(v);
  return true;
}

bool read_whole_number(const char* text, unsigned& out) {
  long v = 0;
  // The bound has to fit in a long, so this relies on long being wider than 32 bits. "-0" passes
  // as 0; "-5" is below the minimum.
  if (!read_whole(text, 0, UINT_MAX, v)) return false;
  out = static_cast<unsigned>(v);
  return true;
}

// No sign is accepted: "-5" and "+5" have no digit at the front and both give 0.
int read_count(const char* text) {
  text = skip_blanks(text);
  if (!text) return 0;
  long long v = digits(text);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int read_signed_count(const char* text) {
  text = skip_blanks(text);
  if (!text) return 0;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long v = digits(text);
  // The limit is negated as a long long because -INT_MIN does not fit an int. "-2147483648" gives
  // v = 2147483648, which is not above it, and so becomes INT_MIN exactly.
  if (negative) return v > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

bool read_dotted(const char* text, zlb::tcpip::address& out) {
  if (text == nullptr) return false;
  // inet_pton takes exactly four decimal parts and nothing else.
  in_addr a;
  if (::inet_pton(AF_INET, text, &a) != 1) return false;
  // inet_pton leaves the address in network byte order, and ntohl turns it into the host's. A
  // refused text has returned before this, with out unchanged.
  out.set_address(static_cast<unsigned long>(ntohl(a.s_addr)));
  return true;
}

void read_local_address(const char* text, zlb::tcpip::address& out) {
  std::string host(skip_blanks(text) ? skip_blanks(text) : "");
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back()))) host.pop_back();
  unsigned short port = out.get_host_port();
  if (auto colon = host.find(':'); colon != std::string::npos) {
    int p = read_count(host.c_str() + colon + 1);
    if (p <= max_port) port = static_cast<unsigned short>(p);
    // The colon and port come off before the look-up, which must see the host alone; ":80" leaves
    // it empty and gives address 0 with port 80.
    host.erase(colon);
  }
  unsigned long ip = 0;
  // A host the resolver does not report as known gives address 0, and an empty one skips the
  // look-up.
  if (!host.empty() &&
      zlb::tcpip::resolver::instance().lookup(host, ip, nullptr) != zlb::tcpip::resolver::state::known)
    ip = 0;
  out = zlb::tcpip::address(ip, port);
}

}  // namespace zlb::configs
