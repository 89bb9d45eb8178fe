// Resizing counted lists of elements.
#include "zlb/configs/config-vector.h"

#include "zlb/configs/lookup.h"

#include <cstdio>
#include <cstdlib>

namespace zlb::configs {
namespace {

void resize(agent& store, const char* count_key, const char* prefix, unsigned from, unsigned to) {
  if (from == to) return;
  if (from < to) {
    for (unsigned i = from; i < to; ++i) GetOrCreateElement(store, config_vector_key(prefix, i).c_str(), "");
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
  resize(store, count_key, prefix, from, new_count);
}

void ResizeConfigVector(agent& store, const std::string& count_key, const std::string& prefix, unsigned new_count) {
  ResizeConfigVector(store, count_key.c_str(), prefix.c_str(), new_count);
}

void CreateConfigVectorElements(agent& store, const char* count_key, const char* prefix) {
  unsigned count = config_vector_count(store, *GetElement(store, count_key));
  resize(store, count_key, prefix, 0, count);
}

void CreateConfigVectorElements(agent& store, const std::string& count_key, const std::string& prefix) {
  CreateConfigVectorElements(store, count_key.c_str(), prefix.c_str());
}

}  // namespace zlb::configs
