// Fuzz target: an uploaded phone-book file, loaded into a stored book as
// "Replace" (first byte odd) or "Append"; the book never grows past what
// the file's lines can give, holds no text with ';' or '=', and the load
// always reports the file opened.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "monitor/web/web-uploads.h"
#include "platform/testing/temp-root.h"
#include "zlb/configs/tokenise.h"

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
  // No text of the book can add items to its records.
  for (unsigned i = 0; i < book->Size(); ++i) {
    auto const* e = book->GetEntry(i);
    if (!zlb::configs::is_field_text(e->dial_string) || !zlb::configs::is_field_text(e->description)) std::abort();
    for (unsigned j = 0; j < e->ConnectAddressSize(); ++j) {
      auto const* a = e->GetConnectAddress(j);
      if (!zlb::configs::is_field_text(a->text) || !zlb::configs::is_field_text(a->address.host)) std::abort();
    }
  }
  return 0;
}
