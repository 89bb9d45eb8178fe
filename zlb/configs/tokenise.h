// Walks an element value made of one-letter items ("a=1;b=2"), in place.
#pragma once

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

}  // namespace zlb::configs
