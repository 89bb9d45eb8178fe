// Resizing counted lists of elements.
#include "zlb/configs/config-vector.h"

#include "zlb/configs/lookup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace zlb::configs {
namespace {

void report_full(agent& store, const char* prefix, unsigned long left_out, unsigned long wanted) {
  std::cout << "zlb-config: list " << prefix << ": " << left_out << " of " << wanted
            << " entries left out: a copy holds at most " << store.max_records() << " records" << std::endl;
}

// Entries of [from, to) that the store does not have yet.
unsigned missing(agent& store, const char* prefix, unsigned from, unsigned to) {
  unsigned n = 0;
  for (unsigned i = from; i < to; ++i)
    if (store.get(config_vector_key(prefix, i)) == nullptr) ++n;
  return n;
}

// With whole set, a list that would not fit stays as it was; otherwise it
// grows as far as the store has room. The count says what was made.
void resize(agent& store, const char* count_key, const char* prefix, unsigned from, unsigned to, bool whole,
            unsigned long wanted = 0) {
  if (from == to) return;
  if (from < to) {
    if (whole && missing(store, prefix, from, to) > static_cast<unsigned>(store.room())) {
      std::cout << "zlb-config: list " << prefix << ": no room for " << to - from
                << " more entries: a copy holds at most " << store.max_records() << " records" << std::endl;
      return;
    }
    for (unsigned i = from; i < to; ++i) {
      std::string key = config_vector_key(prefix, i);
      element* e = store.get(key) != nullptr || store.room() > 0 ? GetOrCreateElement(store, key, "") : nullptr;
      if (e == nullptr || e->owner() == nullptr) {
        delete_element(e);
        wanted = std::max<unsigned long>(wanted, to);
        report_full(store, prefix, wanted - i, wanted);
        to = i;
        break;
      }
    }
  } else {
    for (unsigned i = to; i < from; ++i) delete_element(GetElement(store, config_vector_key(prefix, i).c_str()));
  }
  GetElement(store, count_key)->formatted_set("%u", to);
}

}  // namespace

std::string config_vector_key(const char* prefix, unsigned index) {
  char key[80];
  std::snprintf(key, sizeof key, "%s-%u", prefix, index);
  return key;
}

unsigned config_vector_count(agent& store, const element& count) {
  const char* text = count.peek();
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || n <= 0) return 0;
  // A list longer than a file can hold cannot be saved; a damaged or
  // hostile count must not create millions of elements.
  long most = store.max_records() > 1 ? store.max_records() - 1 : 0;
  return static_cast<unsigned>(n < most ? n : most);
}

void ResizeConfigVector(agent& store, const char* count_key, const char* prefix, unsigned new_count) {
  unsigned from = config_vector_count(store, *GetElement(store, count_key));
  resize(store, count_key, prefix, from, new_count, true);
}

void ResizeConfigVector(agent& store, const std::string& count_key, const std::string& prefix, unsigned new_count) {
  ResizeConfigVector(store, count_key.c_str(), prefix.c_str(), new_count);
}

void CreateConfigVectorElements(agent& store, const char* count_key, const char* prefix) {
  element* count_element = GetElement(store, count_key);
  unsigned count = config_vector_count(store, *count_element);
  // What the count asked for, to say how much was left out.
  unsigned long wanted = std::strtoul(count_element->peek(), nullptr, 10);
  resize(store, count_key, prefix, 0, count, false, wanted);
}

void CreateConfigVectorElements(agent& store, const std::string& count_key, const std::string& prefix) {
  CreateConfigVectorElements(store, count_key.c_str(), prefix.c_str());
}

}  // namespace zlb::configs
