// The item walk over an element's value.
#include "zlb/configs/tokenise.h"

#include <cstring>

namespace zlb::configs {
namespace {

char* find(char* text, char separator) { return separator != '\0' ? std::strchr(text, separator) : nullptr; }

}  // namespace

char tokenise_element(element& e, char separator, char*& value, char*& next, char last_key) {
  char* text = e.get();
  if (value == nullptr) {
    if (text[0] == '\0') return 0;
    // A walk abandoned half-way is put right before a new one begins.
    e.end_walk();
    e.walk_length_ = static_cast<int>(strnlen(text, element::max_value));
    e.walk_separator_ = separator;
    char key = text[0];
    next = find(text, separator);
    if (key == separator || text[1] != '=') {
      next = nullptr;
      e.end_walk();
      return 0;
    }
    value = text + 2;
    if (next != nullptr) {
      if (last_key != 0 && key == last_key)
        next = nullptr;
      else
        *next = '\0';
    }
    return key;
  }
  if (next == nullptr) {
    e.end_walk();
    return 0;
  }
  char* item = next + 1;
  char key = item[0];
  // The end of the text, an empty item or a trailing separator end the walk.
  if (key == '\0' || key == separator || item[1] != '=') {
    next = nullptr;
    e.end_walk();
    return 0;
  }
  value = item + 2;
  if (last_key != 0 && key == last_key) {
    next = nullptr;
  } else {
    next = find(value, separator);
    if (next != nullptr) *next = '\0';
  }
  return key;
}

bool is_field_text(const char* text) { return text != nullptr && std::strpbrk(text, ";=") == nullptr; }

bool is_field_text(const std::string& text) { return text.find_first_of(";=") == std::string::npos; }

}  // namespace zlb::configs
