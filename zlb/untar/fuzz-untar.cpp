// Fuzz target: an archive of any content extracted from memory into a
// directory of its own. Whatever the archive names (absolute paths, "..",
// links), nothing may appear beside that directory, and what appears in it
// is regular files and directories only.
#include "zlb/untar/untar.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A sandbox of its own, gone when the run ends: the target and a
  // neighbour that must stay empty.
  static const std::string sandbox = [] {
    char dir[] = "/tmp/fuzz-untar-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    fs::create_directories(std::string(dir) + "/beside");
    return std::string(dir);
  }();
  static const bool cleanup = std::atexit([] { fs::remove_all(sandbox); }) == 0;
  (void)cleanup;
  const std::string target = sandbox + "/target";
  fs::remove_all(target);
  fs::create_directory(target);

  try {
    zlb::untar::from_memory(target, data, size);
  } catch (zlb::untar::error const&) {
    // A damaged archive stops the extraction; what came before stays.
  }

  std::size_t entries = 0;
  for (auto const& e : fs::directory_iterator(sandbox)) {
    ++entries;
    auto name = e.path().filename();
    if (name != "target" && name != "beside") std::abort();
  }
  if (entries != 2 || !fs::is_empty(sandbox + "/beside")) std::abort();
  for (auto const& e : fs::recursive_directory_iterator(target)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) std::abort();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
  }
  return 0;
}
