// The product MIB's identifier table.
#include "monitor/snmp/oids.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "monitor/branding.h"

namespace zt::qnv::snmp {

// Builds the identifiers of the product's objects and notifications and keeps them in globals.
// initialise_oids hands each suffix to fill, which passes it to oid_builder::set; that parses the
// brand's dotted text through brand_prefix and appends the suffix. Nothing here locks, so the
// table has to be filled before another thread reads it, and filling it again frees the arrays
// that earlier get calls returned.
oid_builder config_model_oid;
oid_builder config_serial_oid;
oid_builder config_firmware_oid;
oid_builder status_post_oid;
oid_builder status_temp_oid;
oid_builder wireless_oper_mode_oid;
oid_builder wireless_circuit_mode_net_reg_oid;
oid_builder wireless_packet_net_reg_oid;
oid_builder wireless_rf_level_oid;
oid_builder wireless_provider_oid;
oid_builder wireless_location_oid;
oid_builder wireless_cell_oid;
oid_builder wireless_pkt_state_oid;
oid_builder wireless_pkt_curr_uptime_oid;
oid_builder wireless_pkt_total_uptime_oid;
oid_builder wireless_csd_state_oid;
oid_builder wireless_csd_sessions_oid;
oid_builder wireless_csd_curr_uptime_oid;
oid_builder wireless_csd_total_uptime_oid;
oid_builder serial_server_table_oid;
oid_builder gpio_inputs_table_oid;
oid_builder gpio_outputs_table_oid;
oid_builder dsl_line_up_oid;
oid_builder dsl_line_state_oid;
oid_builder dsl_sync_down_oid;
oid_builder dsl_sync_up_oid;
oid_builder dsl_conn_global_oid;
oid_builder dsl_connection_table_oid;
oid_builder trap_wls_state_change_oid;
oid_builder trap_temp_state_change_oid;
oid_builder trap_dsl_state_change_oid;
oid_builder trap_gpio_input_oid;
oid_builder trap_gpio_output_oid;

namespace {

// The brand's prefix, from the same dotted text the agent gives as its
// sysObjectID, so that the two never disagree.
void brand_prefix(const branding::manager& brand, unsigned long out[PREFIX_LENGTH]) {
  const char* text = brand.get_snmp_base_oid();
  // Reads one decimal part per pass and steps over the dot after it. A text with fewer parts
  // leaves the pointer on its end, where strtoul gives 0, so "1.3" becomes 1, 3 and seven zeros; a
  // tenth part is ignored. A leading dot would cost a part: ".1.3" starts 0, 1, 3.
  for (unsigned i = 0; i < PREFIX_LENGTH; ++i) {
    char* end = nullptr;
    out[i] = std::strtoul(text, &end, 10);
    text = (*end == '.') ? end + 1 : end;
  }
}

// The list's storage ends with the caller's full expression, which is enough because set copies
// the suffix.
void fill(oid_builder& b, const branding::manager& brand, std::initializer_list<unsigned long> suffix) {
  b.set(brand, suffix.begin(), static_cast<unsigned>(suffix.size()));
}

}  // namespace

void oid_builder::set(const branding::manager& brand, unsigned long const* suffix, unsigned length) {
  // The new array is complete before it replaces the old one. A suffix of {3, 15, 2} gives 9 + 3 =
  // 12 parts; an empty suffix gives the bare prefix, and its pointer is then not read.
  auto next = std::make_unique<unsigned long[]>(PREFIX_LENGTH + length);
  brand_prefix(brand, next.get());
  if (length > 0) std::memcpy(next.get() + PREFIX_LENGTH, suffix, length * sizeof(unsigned long));
  oid_ = std::move(next);
  length_ = PREFIX_LENGTH + length;
}

void oid_builder::clear() {
  oid_.reset();
  length_ = 0;
}

void initialise_oids(const branding::manager& brand) {
  fill(config_model_oid, brand, {1, 1});
  fill(config_serial_oid, brand, {1, 2});
  fill(config_firmware_oid, brand, {1, 3});
  fill(status_post_oid, brand, {2, 1});
  fill(status_temp_oid, brand, {2, 2});
  fill(wireless_oper_mode_oid, brand, {3, 1});
  fill(wireless_circuit_mode_net_reg_oid, brand, {3, 2});
  // The suffix numbers are what managers query, so they stay fixed whatever the order of these
  // lines: this object is 7, after the cell's 6, though it is filled third.
  fill(wireless_packet_net_reg_oid, brand, {3, 7});
  fill(wireless_rf_level_oid, brand, {3, 3});
  fill(wireless_provider_oid, brand, {3, 4});
  fill(wireless_location_oid, brand, {3, 5});
  fill(wireless_cell_oid, brand, {3, 6});
  fill(wireless_pkt_state_oid, brand, {3, 15, 1});
  fill(wireless_pkt_curr_uptime_oid, brand, {3, 15, 2});
  fill(wireless_pkt_total_uptime_oid, brand, {3, 15, 3});
  fill(wireless_csd_state_oid, brand, {3, 16, 1});
  fill(wireless_csd_sessions_oid, brand, {3, 16, 2});
  fill(wireless_csd_curr_uptime_oid, brand, {3, 16, 3});
  fill(wireless_csd_total_uptime_oid, brand, {3, 16, 4});
  fill(serial_server_table_oid, brand, {4, 1});
  fill(gpio_inputs_table_oid, brand, {5, 1});
  fill(gpio_outputs_table_oid, brand, {5, 2});
  fill(dsl_line_up_oid, brand, {6, 1});
  fill(dsl_line_state_oid, brand, {6, 2});
  fill(dsl_sync_down_oid, brand, {6, 3});
  fill(dsl_sync_up_oid, brand, {6, 4});
  fill(dsl_conn_global_oid, brand, {6, 14});
  fill(dsl_connection_table_oid, brand, {6, 15});
  // The 0 before the last number follows the SNMPv2 rule for notification identifiers, which lets
  // them be mapped to and from SNMPv1 traps.
  fill(trap_wls_state_change_oid, brand, {20, 0, 1});
  fill(trap_temp_state_change_oid, brand, {20, 0, 2});
  fill(trap_dsl_state_change_oid, brand, {20, 0, 3});
  fill(trap_gpio_input_oid, brand, {20, 0, 10});
  fill(trap_gpio_output_oid, brand, {20, 0, 11});
}

}  // namespace zt::qnv::snmp
