// Fuzz target: an uploaded phone-book file, loaded into a stored book as
// "Replace" (first byte odd) or "Append"; the book never grows past what
// the file's lines can give, and the load always reports the file opened.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "monitor/web/web-uploads.h"
#include "platform/testing/temp-root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static zt::platform::testing::temp_root* root = new zt::platform::testing::temp_root;
  static zlb::configs::agent* store = new zlb::configs::agent("/etc/config/qnv", 3, 5000, true, false, false);
  static zlb::serial::modem::phone_book* book = new zlb::serial::modem::phone_book(*store, "fuzz", 15);
  const std::string path = (*root)("/pb.csv");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(data + 1), size - 1);
  book->Clear();
  bool error = false;
  std::string message;
  unsigned accepted = 0;
  std::ostringstream quiet;
  auto* saved = std::cout.rdbuf(quiet.rdbuf());
  const bool opened = zt::qnv::web::uploads::load_phone_book(path, (data[0] & 1) != 0, *book, error, message, accepted);
  std::cout.rdbuf(saved);
  if (!opened || book->Size() > accepted || accepted > size) std::abort();
  return 0;
}
