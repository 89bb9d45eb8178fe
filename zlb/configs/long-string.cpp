// Long texts split over chunk elements.
#include "zlb/configs/long-string.h"

#include "zlb/configs/config-vector.h"
#include "zlb/configs/lookup.h"
#include "zlb/configs/tokenise.h"

#include <cstdlib>
#include <iostream>

namespace zlb::configs {

long_string::long_string(agent& store, const char* name)
    : store_(store), name_(name != nullptr ? name : ""), meta_(store, name_ + "meta", "") {}

long_string::~long_string() { delete_chunks(); }

// Cut as the element will keep it, so that look-ups find it.
std::string long_string::chunk_key(unsigned n) const { return (name_ + std::to_string(n)).substr(0, element::max_key); }

void long_string::set_data(const char* text) { text_ = text != nullptr ? text : ""; }

// The "n" item of the meta element, bounded like a list count.
unsigned long_string::chunk_count() {
  unsigned count = 0;
  char* value = nullptr;
  char* next = nullptr;
  while (char key = tokenise_element(meta_, ';', value, next, 0)) {
    if (key != 'n') continue;
    long n = std::strtol(value, nullptr, 10);
    long most = store_.max_records() > 1 ? store_.max_records() - 1 : 0;
    count = n <= 0 ? 0 : static_cast<unsigned>(n < most ? n : most);
  }
  return count;
}

void long_string::update(bool import) {
  unsigned count = chunk_count();
  text_.clear();
  for (unsigned i = 0; i < count; ++i) {
    std::string key = chunk_key(i);
    element* chunk = store_.get(key);
    if (import) {
      if (chunk == nullptr) break;
      text_ += chunk->peek();
    } else if (chunk == nullptr) {
      chunk = store_.room() > 0 ? GetOrCreateElement(store_, key, "") : nullptr;
      if (chunk == nullptr || chunk->owner() == nullptr) {
        // A full store: the text is taken up to here.
        delete_element(chunk);
        report_full(count - i, count);
        break;
      }
    }
  }
}

void long_string::report_full(unsigned left_out, unsigned wanted) const {
  std::cout << "zlb-config: long text " << name_ << ": " << left_out << " of " << wanted
            << " chunks left out: a copy holds at most " << store_.max_records() << " records" << std::endl;
}

void long_string::delete_chunks() {
  for (unsigned i = 0;; ++i) {
    element* chunk = store_.get(chunk_key(i));
    if (chunk == nullptr || !delete_element(chunk)) break;
  }
}

void long_string::finalise() {
  const std::size_t size = element::max_value;
  unsigned count = static_cast<unsigned>((text_.size() + size - 1) / size);
  unsigned present = 0;
  while (store_.get(chunk_key(present)) != nullptr) ++present;
  // A text the store has no room for leaves the stored one as it was.
  if (count > present && count - present > static_cast<unsigned>(store_.room())) {
    std::cout << "zlb-config: long text " << name_ << ": no room for its " << count
              << " chunks: a copy holds at most " << store_.max_records() << " records" << std::endl;
    return;
  }
  delete_chunks();
  for (unsigned i = 0; i < count; ++i) {
    element* chunk = GetOrCreateElement(store_, chunk_key(i), "");
    chunk->set(text_.substr(i * size, size));
  }
  meta_.formatted_set("n=%d;", static_cast<int>(count));
}

}  // namespace zlb::configs
