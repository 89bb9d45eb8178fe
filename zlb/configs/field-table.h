// The fields of a one-letter record ("a=1;b=2"), in one table: each row
// names its letter, the member it fills, the kind of value it holds and,
// where a page or command checks one, the range a value must lie in. One
// function reads a record's text into the members, one writes the members
// back in the table's order, so that reading and writing cannot disagree.
//
// A record's table is built over the members of one object:
//
//   zlb::configs::field_table fields() {
//     return {flag('e', enabled), address('s', pool_start), number('d', lease, lease_range)};
//   }
//   read_fields(element, fields());   write_fields(element, fields());
//
// Letters a record holds but no row names are read and ignored.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "zlb/configs/element.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/fqdn-address.h"

namespace zlb::configs {

// How a field's text becomes its member.
enum class field_kind {
  number,         // a decimal number with an optional sign, held to an int; text that is none reads 0
  unsigned_number,  // a decimal number read as an unsigned long (a sign wraps it); written as an int
  count,          // decimal digits after optional blanks, no sign: 0 without any, at most INT_MAX
  signed_count,   // as count, with an optional sign; within INT_MIN..INT_MAX
  flag,           // a number: anything but 0 is on; written 1 or 0
  count_flag,     // a count: anything but 0 is on; written 1 or 0
  unsigned_flag,  // an unsigned number taken as an int: anything but 0 is on; written 1 or 0
  wrapped_number,  // a decimal number read as a long and taken as an int: an over-long one wraps
  wrapped_flag,    // a wrapped number: anything but 0 is on; written 1 or 0
  text,           // the text as it stands
  address,        // a dotted IPv4 address, nothing looked up; anything else leaves it not valid
  local_address,  // dotted, or a name from the name cache, with an optional ":port"
  port,           // a port (of an address or alone): a count held to 65535
  host,           // the host of a name-and-port, trimmed; its port has a field of its own
  whole_number,  // a decimal number and nothing after it (blanks and a sign before it), within an int
                  // (0..UINT_MAX for an unsigned, written as an int); any other text leaves the member as it is
  whole_flag,    // as whole_number: anything but 0 is on; written 1 or 0
  whole_address,  // a dotted IPv4 address; any other text leaves the member as it is
  other,          // read and written by functions of the record's own
};

// The values a page or command accepts for a field: min..max, and 0 besides
// when zero_too (0 then meaning "none"). A field without one has none.
struct field_range {
  long min = 0;
  long max = 0;
  bool zero_too = false;
  bool holds(long v) const { return (zero_too && v == 0) || (v >= min && v <= max); }
};

// One row: the letter and the member of its object.
struct field {
  char letter = 0;
  field_kind kind = field_kind::other;
  field_range range;
  int* integer = nullptr;
  unsigned* whole = nullptr;
  std::atomic<unsigned>* shared_whole = nullptr;
  bool* boolean = nullptr;
  std::atomic<int>* shared_integer = nullptr;
  std::atomic<bool>* shared_boolean = nullptr;
  std::string* string = nullptr;
  zlb::tcpip::address* ip = nullptr;
  unsigned short* port_number = nullptr;
  zlb::tcpip::FQDNAddress* peer = nullptr;
  std::function<void(const char*)> read;
  std::function<std::string()> write;
};

using field_table = std::vector<field>;

field number(char letter, int& member, field_range range = {});
field number(char letter, std::atomic<int>& member, field_range range = {});
field unsigned_number(char letter, unsigned& member, field_range range = {});
field unsigned_number(char letter, int& member, field_range range = {});
field unsigned_number(char letter, std::atomic<int>& member, field_range range = {});
field unsigned_number(char letter, std::atomic<unsigned>& member);
field count(char letter, int& member, field_range range = {});
field count(char letter, unsigned& member, field_range range = {});
field signed_count(char letter, int& member);
field flag(char letter, bool& member);
field flag(char letter, std::atomic<bool>& member);
// A flag kept as a number: read as 1 or 0, written as the number it holds.
field flag(char letter, std::atomic<int>& member);
field count_flag(char letter, bool& member);
field unsigned_flag(char letter, bool& member);
field unsigned_flag(char letter, std::atomic<bool>& member);
field wrapped_number(char letter, int& member);
field wrapped_flag(char letter, bool& member);
// A text's range, where it has one, is the lengths it may have.
field text(char letter, std::string& member, field_range range = {});
field address(char letter, zlb::tcpip::address& member);
// Written as the dotted address alone: its port has a field of its own.
field local_address(char letter, zlb::tcpip::address& member);
field port(char letter, zlb::tcpip::address& member);
field port(char letter, unsigned short& member);
field host(char letter, zlb::tcpip::FQDNAddress& member);
field whole_number(char letter, int& member, field_range range = {});
field whole_number(char letter, unsigned& member, field_range range = {});
field whole_number(char letter, std::atomic<int>& member, field_range range = {});
field whole_flag(char letter, bool& member);
field whole_address(char letter, zlb::tcpip::address& member);
// A field whose member needs a step of its own (an enumeration, a value
// held to a limit): read gets the field's text, write gives it back. A
// field without write is read and never written (an older form of another).
field other(char letter, std::function<void(const char*)> read, std::function<std::string()> write);
field other(char letter, field_range range, std::function<void(const char*)> read, std::function<std::string()> write);
// A row for the letters no other row names: read gets their text; never written.
field other_letters(std::function<void(const char*)> read);

// Reads the record's items into the rows' members. The item of last_key
// (when not 0) runs to the end of the text, separators included.
void read_fields(element& e, const field_table& table, char last_key = 0);
// The record's text from the rows, in their order: "a=1;b=2", cut to the
// longest value a record holds.
std::string fields_text(const field_table& table);
// As fields_text, with every item followed by ';' ("a=1;b=0;"), as the
// records of one value per row are written.
std::string terminated_fields_text(const field_table& table);
// The record's text whole, however long: to tell whether it fits before it
// is kept.
std::string whole_fields_text(const field_table& table);
// Sets the element to that text (printf-style set: no validator).
void write_fields(element& e, const field_table& table);

// The value kinds' readers, for the texts of records read apart from a table.
int read_number(const char* text);
// Decimal read as an unsigned long, taken as an int (a sign wraps it).
int read_unsigned_number(const char* text);
int read_count(const char* text);
int read_wrapped_number(const char* text);
// True when the text is a whole number out can hold (out then holds it).
bool read_whole_number(const char* text, int& out);
bool read_whole_number(const char* text, unsigned& out);
int read_signed_count(const char* text);
// True when text is a dotted IPv4 address (out then holds it).
bool read_dotted(const char* text, zlb::tcpip::address& out);
// See field_kind::local_address; an empty text or a name not in the cache
// gives the any-address; the port stays unless one is given.
void read_local_address(const char* text, zlb::tcpip::address& out);

}  // namespace zlb::configs
