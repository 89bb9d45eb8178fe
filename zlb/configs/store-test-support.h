// Test helpers for the store: a unit root with a store in it, elements with
// values of a given generation, and raw access to the copies.
#pragma once

#include "platform/testing/temp-root.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zlb::configs::testing {

inline const char base[] = "/etc/config/qnv";

inline std::string key_of(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "key-%04d", i);
  return k;
}

// Values that exercise the record: separators, spaces, bytes above 127.
inline std::string value_of(int i, int generation) {
  std::string v = "g=" + std::to_string(generation) + ";i=" + std::to_string(i) + ";t=a b;\xe9";
  if (i % 7 == 3) v.append(196 - v.size(), static_cast<char>('a' + generation % 26));  // full length
  if (i % 11 == 5) v.clear();
  return v;
}

// Elements of one store, owned by the test.
struct element_set {
  std::vector<std::unique_ptr<element>> items;

  element_set(agent& store, int count, const char* deflt = "") {
    for (int i = 0; i < count; ++i) items.push_back(std::make_unique<element>(store, key_of(i).c_str(), deflt));
  }
  void set_generation(int generation) {
    for (size_t i = 0; i < items.size(); ++i) items[i]->set(value_of(static_cast<int>(i), generation).c_str());
  }
  // The generation every element holds, or -1 when they disagree or differ
  // from what that generation wrote.
  int generation() const {
    if (items.empty()) return -1;
    std::string v = items[0]->peek();
    int g = std::atoi(v.c_str() + 2);
    for (size_t i = 0; i < items.size(); ++i)
      if (value_of(static_cast<int>(i), g) != items[i]->peek()) return -1;
    return g;
  }
};

inline std::string slurp(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& host_path, const std::string& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& host_path) {
  struct stat st {};
  return ::stat(host_path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& host_path) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zlb::configs::testing
