// The unit root: $ZT_ROOT on a host, "/" on the unit.
#include "platform/root.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zt::platform {

std::string root() {
  const char* r = std::getenv("ZT_ROOT");
  if (r == nullptr || *r == '\0') return "/";
  return r;
}

std::string unit_path(std::string_view path) {
  std::string base = root();
  // With the root "/" the path comes back just as given, so a relative one stays relative. Any
  // other root puts a slash in front.
  if (base == "/") return std::string(path);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string out = base;
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

bool make_parent_dirs(std::string_view path) {
  std::filesystem::path p(unit_path(path));
  if (!p.has_parent_path()) return true;
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // create_directories also returns false when the directories already exist, so only the error
  // code tells success.
  return !ec;
}

}  // namespace zt::platform
