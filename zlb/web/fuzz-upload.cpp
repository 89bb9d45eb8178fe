// Fuzz target: a multipart body through the upload decoder, whole and cut
// in two at a point the input chooses. Both give the same fields and the
// same file contents, and no temporary file outlives its decoder.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zlb/web/uploader.h"

namespace {

std::string temp_dir() {
  static std::string dir = [] {
    char name[] = "/tmp/fuzz-upload-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

std::vector<std::string> decode(std::string const& body, std::size_t cut) {
  std::vector<std::string> out;
  zlb::web::uploader u;
  u.init("multipart/form-data; boundary=zz", temp_dir().c_str());
  u.process(reinterpret_cast<unsigned char const*>(body.data()), static_cast<int>(cut));
  u.process(reinterpret_cast<unsigned char const*>(body.data() + cut), static_cast<int>(body.size() - cut));
  u.finish();
  out.push_back(u.is_valid() ? "valid" : u.error);
  for (auto const& f : u.fields) out.push_back(f.name + "=" + f.value);
  for (auto const& f : u.files) {
    std::ifstream in(f.path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out.push_back(f.name + ":" + f.filename + ":" + f.content_type + ":" + s.str());
    if (static_cast<std::size_t>(f.size) != s.str().size()) std::abort();
    ::unlink(f.path.c_str());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  if (decode(body, body.size()) != decode(body, cut)) std::abort();
  if (DIR* d = ::opendir(temp_dir().c_str())) {
    int left = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++left;
    ::closedir(d);
    if (left != 0) std::abort();
  }
  return 0;
}
