// Lists in a store: a count element and one entry element per index, keyed
// by prefix, "-" and the index ("route-0", "route-1", ...).
#pragma once

#include "zlb/configs/agent.h"

#include <string>

namespace zlb::configs {

// The key of entry i of a list.
std::string config_vector_key(const char* prefix, unsigned index);

// Makes the list have new_count entries: creates the missing ones with an
// empty default, deletes those past the end, and sets the count. A list
// that would grow past what the store can hold is left as it was, with a
// message on standard output.
void ResizeConfigVector(agent& store, const char* count_key, const char* prefix, unsigned new_count);
void ResizeConfigVector(agent& store, const std::string& count_key, const std::string& prefix, unsigned new_count);

// Creates the entry elements that the current count calls for, as many as
// the store can hold: the count is cut to those, with a message naming the
// entries left out.
void CreateConfigVectorElements(agent& store, const char* count_key, const char* prefix);
void CreateConfigVectorElements(agent& store, const std::string& count_key, const std::string& prefix);

// A count element's value as a number of entries: decimal, 0 when empty or
// not a count, and never more than a file of the store can hold.
unsigned config_vector_count(agent& store, const element& count);

}  // namespace zlb::configs
