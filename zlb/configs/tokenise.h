// Walks an element value made of one-letter items ("a=1;b=2"), in place.
#pragma once

#include <string>

#include "zlb/configs/element.h"

namespace zlb::configs {

// Returns the key letter of the next item, with value pointing at its value
// inside the element's own value field (the separator after it is cut to a
// zero); 0 when there are no more items or the text is malformed. Start with
// value null and call again until 0; next is the walk's cursor. The value of
// last_key (when not 0) runs to the end of the text, separators included.
// Ending the walk puts the separators back, so the element's value, state and
// modified flag are what they were before it.
char tokenise_element(element& e, char separator, char*& value, char*& next, char last_key);

// Whether a text can stand as the value of one item of such a record: it
// holds no ';' that would end the item early and no '=' that would start
// another. A value that runs to the end of its record (last_key) may hold
// both; every other text taken from a page, a command or a file is checked
// here before it is stored.
bool is_field_text(const char* text);
bool is_field_text(const std::string& text);

}  // namespace zlb::configs
