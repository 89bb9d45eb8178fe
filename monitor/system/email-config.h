// The e-mail service's settings in the configuration store: "email" (and
// the older "email-basic-params" and "email-auth-params", still written so
// that an earlier release can read them), the recipient count
// "email-addr-entries" and the recipients "email-addr-N", at most 500.
#pragma once

#include "monitor/system/email-service.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/field-table.h"

namespace zt::qnv::email::config {

inline constexpr unsigned MAX_DISTRIBUTIONS = 500;
// The SMTP server ports a page may set: a TCP port.
inline constexpr zlb::configs::field_range SMTP_PORTS{1, 65535};

// Before the first pass: the four fixed elements, empty by default.
void CreateBaseElements(zlb::configs::agent& store);
// After the first pass: the recipients' elements the count calls for.
void CreateDynamicElements(zlb::configs::agent& store);
// After the second pass: the settings and the list into the service, then
// the mail program's configuration file.
void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service);
// At a save: the service back into the store.
void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service);
// The elements the functions above made, removed from the store as the
// service goes.
void DeleteElements(zlb::configs::agent& store);

}  // namespace zt::qnv::email::config
