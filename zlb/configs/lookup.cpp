// Element look-up and the heap elements it creates.
#include "zlb/configs/lookup.h"

#include <cstring>
#include <iostream>

namespace zlb::configs {
namespace {

std::string cut_key(const char* key) { return std::string(key, strnlen(key, element::max_key)); }

}  // namespace

element* make_element(agent& store, const char* key, const char* default_value) {
  auto* e = new element(store, key, default_value);
  e->from_lookup_ = true;
  return e;
}

bool delete_element(element* e) {
  if (e == nullptr || !e->from_lookup_) return false;
  delete e;
  return true;
}

element* GetElement(agent& store, const char* key) {
  if (key == nullptr) key = "";
  std::string k = cut_key(key);
  if (element* e = store.get(k.c_str())) return e;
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
