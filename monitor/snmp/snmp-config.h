// The SNMP settings in the configuration store: "snmp-conf" (system texts,
// the v1/v2c switch, the public and private communities by identifier), and
// the lists of trap sinks, communities and SNMPv3 users, each a count
// element and at most ten records. No pass phrase is ever part of them: the
// users' keys live in the agent library's own store.
#pragma once

#include "monitor/snmp/service.h"
#include "zlb/configs/agent.h"

namespace zt::qnv::snmp::config {

inline constexpr unsigned MAX_RECORDS = 10;

// Before the first pass: the settings record and the three counts.
void CreateBaseElements(zlb::configs::agent& store);
// Before the second pass (and at an import): the records the counts call for.
void CreateDynamicElements(zlb::configs::agent& store);
// After the second pass: the registry from the records.
void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service);
// At a save: the registry into the records, renumbered densely.
void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service);

}  // namespace zt::qnv::snmp::config
