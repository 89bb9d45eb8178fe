// Element look-up and the heap elements it creates.
#include "zlb/configs/lookup.h"

#include <algorithm>
#include <cstring>
#include <iostream>

namespace zlb::configs {
namespace {

// Finds a store's elements by key and makes the missing ones on the heap. Both look-ups cut the
// key, ask the store, and fall through to make_element, which returns its new element or the one
// that already holds the key. Two fields carry the state: made_for_ marks what delete_element may
// delete, and agent_ is set once the store's set has taken the element.
std::string cut_key(const char* key) { return std::string(key, strnlen(key, element::max_key)); }

}  // namespace

element* make_element(agent& store, const char* key, const char* default_value) {
  auto* e = new element();
  e->made_for_ = &store;
  for (;;) {
    e->make_detached(key, default_value);
    const agent::admission a = store.insert(*e);
    if (a == agent::joined) {
      e->agent_ = &store;
      return e;
    }
    if (a == agent::full) {
      // Kept outside the set, but the store still frees it.
      store.refused(*e, a);
      zlb::os::mutex_guard guard(store.lock_);
      store.strays_.push_back(e);
      return e;
    }
    // Another thread made the key meanwhile: that element is the answer,
    // unless it has left again.
    zlb::os::mutex_guard guard(store.lock_);
    // The refusal and this search are separate steps, so the holder may have gone in between; the
    // loop then offers the same e again.
    if (auto held = store.elements_.find(e->key()); held != store.elements_.end()) {
      delete e;
      return *held;
    }
  }
}

bool delete_element(element* e) {
  if (e == nullptr || e->made_for_ == nullptr) return false;
  if (e->agent_ == nullptr) {
    agent& store = *e->made_for_;
    zlb::os::mutex_guard guard(store.lock_);
    // Taken off the list before the delete, so that the store does not free it a second time.
    std::erase(store.strays_, e);
  }
  delete e;
  return true;
}

element* GetElement(agent& store, const char* key) {
  if (key == nullptr) key = "";
  std::string k = cut_key(key);
  if (element* e = store.get(k.c_str())) return e;
  // Prints the key as passed: 45 characters show in full, though only the first 32 are looked up.
  std::cout << "Expecting key " << key << std::endl;
  return make_element(store, k.c_str(), "");
}

element* GetElement(agent& store, const std::string& key) { return GetElement(store, key.c_str()); }

element* GetOrCreateElement(agent& store, const char* key, const char* default_value) {
  if (key == nullptr) key = "";
  std::string k = cut_key(key);
  if (element* e = store.get(k.c_str())) return e;
  return make_element(store, k.c_str(), default_value);
}

element* GetOrCreateElement(agent& store, const std::string& key, const std::string& default_value) {
  return GetOrCreateElement(store, key.c_str(), default_value.c_str());
}

}  // namespace zlb::configs
