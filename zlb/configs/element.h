// One named configuration record of a store: key, current value, stored
// value and default, with its state and its 236-byte file record.
#pragma once

#include "zlb/configs/element-state.h"
#include "zlb/configs/record.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace zlb::configs {

class agent;

class element {
 public:
  static constexpr int max_value = record::max_value;  // characters of a value
  static constexpr int max_key = record::max_key;      // characters of a key

  // A detached element; attach it with insert before use.
  element();
  element(agent& store, const char* key, const char* default_value);
  element(agent& store, const std::string& key, const std::string& default_value);
  // Leaves its store when attached.
  virtual ~element();
  element(const element&) = delete;
  element& operator=(const element&) = delete;

  // Attaches a detached element (nothing when already attached): clears it,
  // takes key and default (cut to 32 and 196 characters), resets to the
  // default and joins the store. A store that is full or holds another
  // element of the key refuses it (see agent::insert): the refusal is
  // reported on standard output and the element stays detached, owner()
  // null. False then.
  bool insert(agent& store, const char* key, const char* default_value);
  // Renames the element (cut to 32 characters); the store keeps it in order.
  // A new name counts as a change: the next save writes the element. A name
  // another element of the store holds is reported, and this one leaves
  // the store (owner() null).
  void set_key(const char* key);

  const char* key() const { return key_; }
  // The value field itself, writable in place (the tokeniser cuts it up).
  char* get() { return value_; }
  const char* peek() const { return value_; }
  const char* stored() const { return stored_; }
  const char* default_value() const { return default_; }
  element_state state() const { return state_; }
  agent* owner() const { return agent_; }

  bool equal(const char* text) const;
  // The owning store's version, -1 when detached.
  long version() const;
  // Checksum of key and stored value, or of key and the given text.
  std::uint16_t get_checksum() const;
  std::uint16_t calc_checksum(const char* text) const;

  // False only when the validator refuses; the element is then unchanged.
  bool set(const char* text);
  bool set(const std::string& text) { return set(text.c_str()); }
  // printf-style; no validator and no short-cut for an unchanged value.
  bool formatted_set(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void reset();
  void commit();
  void undo();
  // Writes text into the value at an offset; the number of characters written.
  int update(const char* text, int offset, int limit);
  int update(const std::string& text, int offset, int limit) { return update(text.c_str(), offset, limit); }

  // Loads one 236-byte record; false when it is not this element's or is refused.
  virtual bool load(const char* record, bool keep_stored, bool check_only);
  // Builds the record of the stored value into buffer (at least 236 bytes).
  virtual bool unload(char* buffer, int size);
  virtual bool match(const char* key) const;
  virtual bool modified() const { return modified_; }
  // Whether a new value is acceptable; the base accepts everything.
  virtual bool validator(const char* text);
  // Called after every change of state; the result is not used.
  virtual element_state transition(element_state old_state, element_state new_state);

  void show(bool full, std::ostream& out) const;

 private:
  friend class agent;
  friend char tokenise_element(element& e, char separator, char*& value, char*& next, char last_key);
  friend element* make_element(agent& store, const char* key, const char* default_value);
  friend bool delete_element(element* e);

  // Keyed but outside every store: the store's control elements.
  void make_detached(const char* key, const char* default_value);
  void change_state(element_state s);
  void after_change();
  void clear_fields();
  // Puts back the separators that an unfinished tokeniser walk cut.
  void end_walk();

  bool modified_ = false;
  char value_[record::value_field];
  char key_[record::key_field];
  char stored_[record::value_field];
  char default_[record::value_field];
  element_state state_ = undefined;
  agent* agent_ = nullptr;
  // Length of the value and separator of a tokeniser walk in progress, so
  // that its end can put back the separators it cut; -1 when none.
  int walk_length_ = -1;
  char walk_separator_ = 0;
  // The store a look-up function made it for on the heap; only
  // delete_element or that store deletes it. Null for any other element.
  agent* made_for_ = nullptr;
};

}  // namespace zlb::configs
