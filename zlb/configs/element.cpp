// Configuration element: its text operations, states and file record.
#include "zlb/configs/element.h"

#include "zlb/configs/agent.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace zlb::configs {
namespace {

// Copies text into a field of `field` bytes, cut to field - 1 characters and
// zero-padded. The source may lie inside the field.
void copy_cut(char* field, std::size_t field_size, const char* text) {
  // n stops at field_size - 1, so the fill below writes at least one zero and the field stays
  // terminated: 40 characters for a 33-byte field give n = 32 and a single zero.
  std::size_t n = strnlen(text, field_size - 1);
  // The source may overlap the field, hence memmove; the zeros go in only afterwards, so they
  // cannot wipe source bytes still to be copied.
  std::memmove(field, text, n);
  std::memset(field + n, 0, field_size - n);
}

}  // namespace

// The letters are indexed by the enum value, so they must keep the order of element_state; two
// states share 'u'.
char state_letter(element_state s) {
  static const char letters[] = "udvCuc";
  return s >= undefined && s <= committed ? letters[s] : '?';
}

element::element() { clear_fields(); }

// Virtual calls reached from a constructor run the base versions, so a derived validator or
// transition does not see the default being set.
element::element(agent& store, const char* key, const char* default_value) : element() {
  insert(store, key, default_value);
}

element::element(agent& store, const std::string& key, const std::string& default_value) : element() {
  insert(store, key.c_str(), default_value.c_str());
}

element::~element() {
  if (agent_ != nullptr) agent_->erase(*this);
}

void element::clear_fields() {
  std::memset(value_, 0, sizeof value_);
  std::memset(key_, 0, sizeof key_);
  std::memset(stored_, 0, sizeof stored_);
  std::memset(default_, 0, sizeof default_);
}

bool element::insert(agent& store, const char* key, const char* default_value) {
  if (agent_ != nullptr) return true;
  // The store is handed only the element, so the key has to be in place first.
  make_detached(key, default_value);
  // A refused element stays detached.
  const agent::admission a = store.insert(*this);
  if (a != agent::joined) {
    store.refused(*this, a);
    return false;
  }
  // Set only after a join, so the destructor of a refused element does not call erase.
  agent_ = &store;
  return true;
}

// state_ is assigned directly, without a transition. The closing reset takes an accepted non-empty
// default through valid to defaulted and marks it modified, since stored_ is empty; an empty
// default equals the cleared value, so the element stays undefined and unmodified.
void element::make_detached(const char* key, const char* default_value) {
  walk_length_ = -1;
  state_ = undefined;
  modified_ = false;
  clear_fields();
  copy_cut(key_, sizeof key_, key != nullptr ? key : "");
  copy_cut(default_, sizeof default_, default_value != nullptr ? default_value : "");
  reset();
}

void element::set_key(const char* key) {
  if (key == nullptr) key = "";
  // A record under the new key is not in any copy yet: the next save writes it.
  if (std::strncmp(key_, key, max_key) != 0) modified_ = true;
  if (agent_ == nullptr) {
    copy_cut(key_, sizeof key_, key);
    return;
  }
  if (const agent::admission a = agent_->rekey(*this, key); a != agent::joined) {
    // Renamed onto another element's key: this one is outside the store now
    // (a look-up's own still goes with it).
    agent& store = *agent_;
    store.refused(*this, a);
    // From here version() gives -1 and the destructor no longer calls erase.
    agent_ = nullptr;
    if (made_for_ != nullptr) {
      zlb::os::mutex_guard guard(store.lock_);
      store.strays_.push_back(this);
    }
  }
}

bool element::equal(const char* text) const { return std::strcmp(value_, text != nullptr ? text : "") == 0; }

long element::version() const { return agent_ != nullptr ? static_cast<long>(agent_->version()) : -1; }

std::uint16_t element::get_checksum() const { return calc_checksum(stored_); }

std::uint16_t element::calc_checksum(const char* text) const {
  if (text == nullptr) text = "";
  return record::checksum(key_, std::strlen(key_), text, strnlen(text, max_value));
}

// Turns each zero byte within the walked length back into the separator: with length 7 and ';',
// "a=1", a zero and "b=2" become "a=1;b=2" again. The max_value bound keeps the final terminator
// out of reach.
void element::end_walk() {
  if (walk_length_ < 0) return;
  for (int i = 0; i < walk_length_ && i < max_value; ++i)
    if (value_[i] == '\0') value_[i] = walk_separator_;
  walk_length_ = -1;
}

// An override of transition already sees the new state in state(), and is not called when the
// state stays the same.
void element::change_state(element_state s) {
  element_state old = state_;
  state_ = s;
  if (old != s) transition(old, s);
}

// Steps 4 of set: a value that differs from the stored one is modified, and
// `defaulted` when it is the default.
void element::after_change() {
  // A value equal to the stored one stays valid and unmodified even when it is also the default.
  if (std::strcmp(value_, stored_) != 0) {
    modified_ = true;
    if (std::strcmp(value_, default_) == 0) change_state(defaulted);
  }
}

bool element::set(const char* text) {
  if (text == nullptr) text = "";
  if (std::strcmp(text, value_) == 0) return true;
  if (!validator(text)) return false;
  // The walk is dropped, not ended: text may be one of its pieces inside value_, and putting
  // separators back would run that piece on into the next.
  walk_length_ = -1;
  copy_cut(value_, sizeof value_, text);
  modified_ = false;
  change_state(valid);
  after_change();
  return true;
}

bool element::formatted_set(const char* format, ...) {
  // Formatted apart first: the arguments may point into the value itself.
  char text[sizeof value_];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // After a failed format the buffer cannot be relied on, so the value becomes empty; a text that
  // is merely too long is kept cut.
  if (n < 0) text[0] = '\0';
  walk_length_ = -1;
  copy_cut(value_, sizeof value_, text);
  modified_ = false;
  change_state(valid);
  after_change();
  return true;
}

void element::reset() { set(default_); }

void element::commit() {
  // Without this the copy would hold the cut-up text, and the record that unload builds from
  // stored_ would end at the first cut.
  end_walk();
  std::memcpy(stored_, value_, sizeof stored_);
  modified_ = false;
  change_state(committed);
}

void element::undo() {
  // Comes before the comparison, since a value still cut up would differ from an identical stored
  // one.
  end_walk();
  if (std::strcmp(value_, stored_) == 0) return;
  std::memcpy(value_, stored_, sizeof value_);
  modified_ = false;
  change_state(updated);
}

int element::update(const char* text, int offset, int limit) {
  if (text == nullptr) text = "";
  if (offset < 0 || offset > max_value || limit < 0) return 0;
  std::size_t room = static_cast<std::size_t>(max_value - offset);
  std::size_t len = std::strlen(text);
  // The smallest of text, limit and room wins: at offset 190 of 196, ten characters with limit 10
  // write only 6.
  std::size_t n = std::min({len, static_cast<std::size_t>(limit), room});
  end_walk();
  std::memcpy(value_ + offset, text, n);
  if (len < static_cast<std::size_t>(limit)) {
    std::size_t end = static_cast<std::size_t>(offset) + n;
    std::size_t upto = std::min(static_cast<std::size_t>(limit), static_cast<std::size_t>(max_value));
    if (end < upto) std::memset(value_ + end, 0, upto - end);
  }
  value_[max_value] = '\0';
  if (std::strcmp(value_, stored_) != 0) {
    modified_ = true;
    change_state(updated);
  } else {
    change_state(valid);
  }
  return static_cast<int>(n);
}

bool element::load(const char* rec, bool keep_stored, bool check_only) {
  char key[record::key_field];
  // A record of another key leaves the state alone; only this element's own record can mark it
  // corrupt.
  if (!record::key(rec, key) || !match(key)) return false;
  int field = record::checksum_field(rec);
  if (field < 0) {
    change_state(corrupt);
    return false;
  }
  std::size_t vlen = record::value_length(rec);
  if (record::checksum(key_, std::strlen(key_), rec + record::value_offset, vlen) != static_cast<std::uint16_t>(field)) {
    change_state(corrupt);
    return false;
  }
  // The value in the record is measured by vlen, so it is copied out and terminated before the
  // string functions see it.
  char value[record::value_field];
  std::memcpy(value, rec + record::value_offset, vlen);
  value[vlen] = '\0';
  if (!validator(value)) {
    change_state(corrupt);
    return false;
  }
  // A check ends here, with the record proved acceptable and the element untouched.
  if (check_only) return true;
  // With keep_stored the old stored value remains the reference: stored "5" and a record of "8"
  // give value "8", modified and updated. Otherwise both become "8" and the element is valid.
  if (!keep_stored) copy_cut(stored_, sizeof stored_, value);
  walk_length_ = -1;
  copy_cut(value_, sizeof value_, value);
  modified_ = false;
  if (std::strcmp(value_, stored_) != 0) {
    modified_ = true;
    change_state(updated);
  } else {
    change_state(valid);
  }
  return true;
}

bool element::unload(char* buffer, int size) {
  if (buffer == nullptr || size < record::size) return false;
  // Clears the whole buffer, including bytes past the record when size is larger.
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  record::format(buffer, key_, get_checksum(), stored_);
  modified_ = false;
  change_state(valid);
  return true;
}

bool element::match(const char* key) const { return std::strcmp(key_, key != nullptr ? key : "") == 0; }

bool element::validator(const char*) { return true; }

element_state element::transition(element_state, element_state new_state) { return new_state; }

void element::show(bool full, std::ostream& out) const {
  char line[64];
  // Key, state and mark fill 39 columns, as do the two labels below, so the values line up. The
  // value is streamed apart because it can outgrow this buffer.
  std::snprintf(line, sizeof line, "%33s [%c%s", key_, state_letter(state_), modified_ ? "*] " : " ] ");
  out << line << value_ << '\n';
  if (full) {
    std::snprintf(line, sizeof line, "%33s      ", "data");
    out << line << stored_ << '\n';
    std::snprintf(line, sizeof line, "%33s      ", "default");
    out << line << default_ << '\n';
  }
}

}  // namespace zlb::configs
