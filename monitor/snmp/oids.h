// The product MIB's object identifiers: a prefix per brand followed by each
// object's suffix. The notification senders and the product's objects share
// these globals; they are empty until initialise_oids fills them.
#pragma once

#include <memory>

namespace zt::qnv::branding {
class manager;
}

namespace zt::qnv::snmp {

class oid_builder {
 public:
  oid_builder() = default;
  oid_builder(const oid_builder&) = delete;
  oid_builder& operator=(const oid_builder&) = delete;

  // The brand's 9-part prefix, then the suffix.
  void set(const branding::manager& brand, unsigned long const* suffix, unsigned length);
  unsigned long const* get() const { return oid_.get(); }
  unsigned length() const { return length_; }
  void clear();

 private:
  std::unique_ptr<unsigned long[]> oid_;
  unsigned length_ = 0;
};

// The product prefix has this many parts: 1.3.6.1.4.1.E.1.200 or
// 1.3.6.1.4.1.E'.1.5.
inline constexpr unsigned PREFIX_LENGTH = 9;

// Fills every global below; again replaces them.
void initialise_oids(const branding::manager& brand);

extern oid_builder config_model_oid;
extern oid_builder config_serial_oid;
extern oid_builder config_firmware_oid;
extern oid_builder status_post_oid;
extern oid_builder status_temp_oid;
extern oid_builder wireless_oper_mode_oid;
extern oid_builder wireless_circuit_mode_net_reg_oid;
extern oid_builder wireless_packet_net_reg_oid;
extern oid_builder wireless_rf_level_oid;
extern oid_builder wireless_provider_oid;
extern oid_builder wireless_location_oid;
extern oid_builder wireless_cell_oid;
extern oid_builder wireless_pkt_state_oid;
extern oid_builder wireless_pkt_curr_uptime_oid;
extern oid_builder wireless_pkt_total_uptime_oid;
extern oid_builder wireless_csd_state_oid;
extern oid_builder wireless_csd_sessions_oid;
extern oid_builder wireless_csd_curr_uptime_oid;
extern oid_builder wireless_csd_total_uptime_oid;
extern oid_builder serial_server_table_oid;
extern oid_builder gpio_inputs_table_oid;
extern oid_builder gpio_outputs_table_oid;
extern oid_builder dsl_line_up_oid;
extern oid_builder dsl_line_state_oid;
extern oid_builder dsl_sync_down_oid;
extern oid_builder dsl_sync_up_oid;
extern oid_builder dsl_conn_global_oid;
extern oid_builder dsl_connection_table_oid;
extern oid_builder trap_wls_state_change_oid;
extern oid_builder trap_temp_state_change_oid;
extern oid_builder trap_dsl_state_change_oid;
extern oid_builder trap_gpio_input_oid;
extern oid_builder trap_gpio_output_oid;

}  // namespace zt::qnv::snmp
