// Fuzz target: the record tokeniser on any value an element can hold, with
// and without a key whose value runs to the end. A walk must leave the value
// as it found it.
#include "zlb/configs/agent.h"
#include "zlb/configs/tokenise.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static zlb::configs::agent store("/nonexistent/fuzz", 1, 10, false, false, false);
  const char last_key = static_cast<char>(data[0]);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));
  zlb::configs::element e(store, "fuzz", "");
  e.set(text.c_str());
  const std::string before = e.peek();
  char* value = nullptr;
  char* next = nullptr;
  int items = 0;
  while (tokenise_element(e, ';', value, next, last_key) != 0) {
    if (value == nullptr || std::strlen(value) > zlb::configs::element::max_value) std::abort();
    if (++items > zlb::configs::element::max_value) std::abort();
  }
  if (before != e.peek()) std::abort();
  return 0;
}
