// Fuzz target: a copy of the store of any content, read as the daemon reads
// it (its lists created between two passes), then exported in both formats
// and read back into a fresh store: what was loaded must come back whole,
// and a store never holds more than one copy may. The same file inspected
// loads nothing.
#include "zlb/configs/agent.h"
#include "zlb/configs/config-vector.h"
#include "zlb/configs/lookup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zlb::configs::agent;
using zlb::configs::element;

constexpr int MAX_RECORDS = 40;
constexpr int FIXED = 12;  // elements k00 to k11; "n" counts the list "e"

struct store {
  std::unique_ptr<agent> a;
  std::vector<std::unique_ptr<element>> fixed;

  explicit store(const char* base) : a(std::make_unique<agent>(base, 1, MAX_RECORDS, true, false, false)) {
    for (int i = 0; i < FIXED; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "k%02d", i);
      fixed.push_back(std::make_unique<element>(*a, key, i % 3 == 0 ? "d=1" : ""));
    }
    fixed.push_back(std::make_unique<element>(*a, "n", ""));
  }
  ~store() {
    zlb::configs::ResizeConfigVector(*a, "n", "e", 0);
    fixed.clear();
  }
  // The daemon's passes: read, make the list entries the count calls for,
  // read again. False when no copy loads.
  bool load(bool verbose) {
    std::ostringstream log;
    if (!a->read(log, verbose)) return false;
    zlb::configs::CreateConfigVectorElements(*a, "n", "e");
    return a->read(log, verbose);
  }
  bool import(const char* file) {
    std::ostringstream log;
    if (!a->import_config(file, log, false)) return false;
    zlb::configs::CreateConfigVectorElements(*a, "n", "e");
    return a->import_config(file, log, false);
  }
};

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A root of its own, gone when the run ends.
  static const std::string root = [] {
    char dir[] = "/tmp/fuzz-configs-store-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    setenv("ZT_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/etc/config");
    std::filesystem::create_directories(std::string(dir) + "/tmp");
    // The readers' "unknown key" lines go to standard output.
    std::cout.rdbuf(nullptr);
    return std::string(dir);
  }();
  static const bool cleanup = std::atexit([] { std::filesystem::remove_all(root); }) == 0;
  (void)cleanup;

  write_file(root + "/etc/config/fuzz.0", data, size);
  store first("/etc/config/fuzz");
  // Inspecting any file loads nothing and lists no more than a copy holds.
  {
    agent::contents c;
    std::ostringstream log;
    const std::string before = first.fixed[0]->peek();
    if (first.a->inspect("/etc/config/fuzz.0", c, log) && c.records.size() > MAX_RECORDS) std::abort();
    if (before != first.fixed[0]->peek()) std::abort();
  }
  if (!first.load(size % 2 == 1)) return 0;
  if (first.a->get_lines() > MAX_RECORDS) std::abort();

  for (bool compressed : {false, true}) {
    const char* file = compressed ? "/tmp/export.packed" : "/tmp/export.plain";
    std::ostringstream log;
    if (!first.a->export_config(file, compressed, log, false, false)) std::abort();
    store again("/etc/config/other");
    if (!again.import(file)) std::abort();
    if (again.a->get_lines() != first.a->get_lines()) std::abort();
    // Every element the first store holds comes back with the same value.
    for (int i = 0; i < FIXED; ++i)
      if (std::string(again.fixed[static_cast<std::size_t>(i)]->peek()) !=
          first.fixed[static_cast<std::size_t>(i)]->peek())
        std::abort();
    unsigned entries = zlb::configs::config_vector_count(*first.a, *first.fixed.back());
    for (unsigned i = 0; i < entries; ++i) {
      std::string key = zlb::configs::config_vector_key("e", i);
      element* was = first.a->get(key);
      element* now = again.a->get(key);
      if ((was == nullptr) != (now == nullptr)) std::abort();
      if (was != nullptr && std::string(was->peek()) != now->peek()) std::abort();
    }
  }
  return 0;
}
