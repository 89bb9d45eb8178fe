// A text longer than one element, kept in numbered chunk elements of 196
// characters ("<name>0", "<name>1", ...) with a meta element "<name>meta"
// holding "n=<chunks>;".
#pragma once

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

#include <string>

namespace zlb::configs {

class long_string {
 public:
  long_string(agent& store, const char* name);
  // Deletes the chunk elements; the meta element goes with the object.
  ~long_string();
  long_string(const long_string&) = delete;
  long_string& operator=(const long_string&) = delete;

  void set_data(const char* text);
  const std::string& get_data() const { return text_; }

  // First read pass (import false): creates the chunk elements the meta
  // element calls for, so that the next pass loads them (as many as the
  // store can hold, with a message naming those left out). After the chunks
  // were loaded (import true): reassembles the text, up to a missing chunk.
  void update(bool import);
  void import() { update(true); }
  // Before a save: rewrites the chunks and the meta element from the text.
  // A text the store has no room for changes nothing, with a message.
  void finalise();

 private:
  void report_full(unsigned left_out, unsigned wanted) const;
  std::string chunk_key(unsigned n) const;
  unsigned chunk_count();
  void delete_chunks();

  agent& store_;
  std::string name_;
  element meta_;
  std::string text_;
};

}  // namespace zlb::configs
