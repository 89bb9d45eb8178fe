// The field cursor and its typed readers.
#include "monitor/cellular/csv-parser.h"

#include <cctype>
#include <cstdlib>

namespace zt::utils::csvParser {

namespace {

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 0x7F may have.
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Field results as integers: 0 missing, 1 malformed, 2 read.
int read_integer(Parser& p, int& value) {
  std::string text;
  int got = p.Get(text);
  // The cursor moves on before the result is judged, so a field that is no number does not block
  // the next read.
  p.Increment();
  if (got != field) return got;
  // Get trims unquoted fields, but blanks inside quotes survive and are passed over here.
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  // A blank field counts as missing, which lets the optional readers accept it and keep the
  // caller's value.
  if (i == text.size()) return no_field;
  // A minus sign wraps in the unsigned result and the cast brings it back: "-7" gives -7. Digits
  // are read up to the first other character.
  long v = static_cast<long>(std::strtoul(text.c_str() + i, nullptr, 10));
  if (v != 0) {
    value = static_cast<int>(v);
    return field;
  }
  // Zero is also what strtoul returns when it finds no digits, so a real zero is recognised by its
  // first digit, after a sign if there is one.
  if (text[i] == '0' || ((text[i] == '+' || text[i] == '-') && i + 1 < text.size() && text[i + 1] == '0')) {
    value = 0;
    return field;
  }
  return malformed;
}

// Unlike read_integer, this treats an empty field as malformed, since strtof consumes nothing;
// only the end of the text gives no_field. The value is written on success alone.
int read_float(Parser& p, float& value) {
  std::string text;
  int got = p.Get(text);
  p.Increment();
  if (got != field) return got;
  char* end = nullptr;
  float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str()) return malformed;
  value = v;
  return field;
}

}  // namespace

Parser::Parser(char const* data, unsigned length, char delimiter) : Parser(data, length, delimiter, true) {}

// Null data becomes an empty text. text_ may point into the object itself, which is why the class
// must not be copied.
Parser::Parser(char const* data, unsigned length, char delimiter, bool strict)
    : own_(data ? std::string(data, length) : std::string()), delimiter_(delimiter), strict_(strict), text_(&own_) {
  init(0);
}

Parser::Parser(std::string const& text, unsigned start, bool copy, char delimiter)
    : Parser(text, start, copy, delimiter, true) {}

Parser::Parser(std::string const& text, unsigned start, bool copy, char delimiter, bool strict)
    : own_(copy ? text : std::string()), delimiter_(delimiter), strict_(strict), text_(copy ? &own_ : &text) {
  init(start);
}

void Parser::init(unsigned start) {
  // An empty text still holds one empty field; a start beyond it holds none.
  position_ = start <= text_->size() ? start : none;
  field_end_ = none;
}

// Appends to out instead of replacing it, so lenient text after quotes joins what was read.
// field_end_ is set past the delimiter, or to the text's size when there is none.
int Parser::read_plain(unsigned from, std::string& out) {
  std::string const& t = *text_;
  size_t end = t.find(delimiter_, from);
  if (end == std::string::npos) {
    out.append(t, from, std::string::npos);
    field_end_ = static_cast<unsigned>(t.size());
  } else {
    out.append(t, from, end - from);
    field_end_ = static_cast<unsigned>(end + 1);
  }
  while (!out.empty() && blank(out.back())) out.pop_back();
  return field;
}

// Leaves the cursor in place and records in field_end_ where the next field starts, for Increment.
// The exception is a strict failure, which ends the cursor at once.
int Parser::Get(std::string& out) {
  out.clear();
  if (position_ == none) return no_field;
  std::string const& t = *text_;
  unsigned i = position_;
  for (;;) {
    while (i < t.size() && blank(t[i])) ++i;
    if (i >= t.size()) {
      field_end_ = static_cast<unsigned>(t.size());
      return field;
    }
    if (t[i] != '"') return read_plain(i, out);
    ++i;
    while (i < t.size()) {
      if (t[i] == '"') {
        // Two quotes in a row stand for one and do not close the field. Delimiters met in this
        // loop are ordinary characters.
        if (i + 1 < t.size() && t[i + 1] == '"') {
          out += '"';
          i += 2;
          continue;
        }
        break;
      }
      out += t[i++];
    }
    // Without a closing quote, i is already at the end and the field takes the rest of the text.
    if (i < t.size()) ++i;  // the closing quote
    while (i < t.size() && blank(t[i])) ++i;
    if (i >= t.size()) {
      field_end_ = static_cast<unsigned>(t.size());
      return field;
    }
    if (t[i] == delimiter_) {
      field_end_ = i + 1;
      return field;
    }
    if (strict_) {
      position_ = none;
      field_end_ = none;
      return malformed;
    }
    // Lenient: what follows the quotes belongs to the same field.
    if (t[i] != '"') return read_plain(i, out);
  }
}

void Parser::Increment() {
  if (position_ == none) return;
  // No Get has measured the current field, so it is read here just to find its end; in strict mode
  // that may itself end the cursor.
  if (field_end_ == none) {
    std::string scratch;
    Get(scratch);
    if (position_ == none) return;
  }
  position_ = field_end_;
  field_end_ = none;
  // Reaching the size ends the cursor, so "1,2," has two fields and no empty third.
  if (position_ >= text_->size()) position_ = none;
}

unsigned Parser::CharactersConsumed() const {
  if (position_ == none || position_ > text_->size()) return static_cast<unsigned>(text_->size());
  return position_;
}

bool GetNext(Parser& p, std::string& out) {
  int got = p.Get(out);
  p.Increment();
  return got == field;
}

bool GetNextIfAvailable(Parser& p, std::string& out) {
  int got = p.Get(out);
  p.Increment();
  // Drops the partial text that a strict failure leaves; GetNext above does not clear it.
  if (got == malformed) out.clear();
  return got != malformed;
}

bool GetNext(Parser& p, int& out) { return read_integer(p, out) == field; }

bool GetNextIfAvailable(Parser& p, int& out) { return read_integer(p, out) != malformed; }

// Goes through the integer reader, so any nonzero number is true and words are malformed.
bool GetNext(Parser& p, bool& out) {
  int v = 0;
  if (read_integer(p, v) != field) return false;
  out = v != 0;
  return true;
}

bool GetNextIfAvailable(Parser& p, bool& out) {
  int v = 0;
  int got = read_integer(p, v);
  if (got == field) out = v != 0;
  return got != malformed;
}

bool GetNext(Parser& p, float& out) { return read_float(p, out) == field; }

bool GetNextIfAvailable(Parser& p, float& out) { return read_float(p, out) != malformed; }

bool SkipNext(Parser& p) {
  std::string scratch;
  int got = p.Get(scratch);
  p.Increment();
  return got != no_field;
}

}  // namespace zt::utils::csvParser

namespace zt::qnv::CommaParser {

namespace csv = zt::utils::csvParser;

bool GetNext(Parser& p, std::string& out) { return csv::GetNext(p, out); }
bool GetNext(Parser& p, int& out) { return csv::GetNext(p, out); }
bool GetNext(Parser& p, bool& out) { return csv::GetNext(p, out); }
bool GetNext(Parser& p, float& out) { return csv::GetNext(p, out); }
// The lenient Get never reports a malformed field, so this returns true even past the end; a loop
// over it needs CharactersConsumed to stop.
bool GetNextOptional(Parser& p, std::string& out) { return csv::GetNextIfAvailable(p, out); }
bool GetNextOptional(Parser& p, int& out) { return csv::GetNextIfAvailable(p, out); }
bool SkipNext(Parser& p) { return csv::SkipNext(p); }

}  // namespace zt::qnv::CommaParser
