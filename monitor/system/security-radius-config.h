// The RADIUS client's settings in the store: the element "raddb-config",
// one record "e=%d;s=%s;p=%d;g=%d;c=%s" (enabled, server address, UDP port,
// default group, shared secret). The store's copies are readable by their
// owner only; the secret is kept there because the client needs it as it is.
#pragma once

#include "zlb/configs/agent.h"

namespace zt::qnv::security {

class radius_database;

namespace config {

inline constexpr const char* ELEMENT = "raddb-config";

// Creates the element (empty default) unless the store has it.
void CreateBaseElements(zlb::configs::agent& store);
// Parses the record into the client: g the default group (only 200 or 201),
// e enabled (any number but 0), c the secret, and the server from s and p
// (changed only when p is given and s is not empty). A missing element
// changes nothing.
void ConfigureServiceFromAgent(zlb::configs::agent& store, radius_database& radius);
// Writes the client's settings into the element, creating it when missing.
void WriteConfigurationToAgent(zlb::configs::agent& store, radius_database& radius);

}  // namespace config
}  // namespace zt::qnv::security
