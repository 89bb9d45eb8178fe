// Finding elements of a store by key, creating the missing ones on the heap.
#pragma once

#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"

#include <string>

namespace zlb::configs {

// The element with that key; when there is none, prints "Expecting key "
// and the key on standard output and creates one with an empty default.
// Never null. Keys are cut to 32 characters, as elements keep them.
element* GetElement(agent& store, const char* key);
element* GetElement(agent& store, const std::string& key);

// The element with that key, or a new one with the given default.
element* GetOrCreateElement(agent& store, const char* key, const char* default_value);
element* GetOrCreateElement(agent& store, const std::string& key, const std::string& default_value);

// Deletes an element made by the two functions above; any other element
// belongs to its creator and is left alone (false).
bool delete_element(element* e);

// Makes a heap element that delete_element may remove later.
element* make_element(agent& store, const char* key, const char* default_value);

}  // namespace zlb::configs
