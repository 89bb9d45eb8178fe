// What the status-port driver needs of the cellular manager: the module's
// observed status record, the SIM in use and the requests it makes when
// the module misbehaves. The manager implements it; tests record the calls.
#pragma once

#include <string>

#include "monitor/cellular/sms-parser.h"
#include "monitor/cellular/wls-3g-data.h"
#include "monitor/cellular/wls-common.h"

namespace zt::qnv::wls_3g {

class at_parser_manager {
 public:
  virtual ~at_parser_manager() = default;

  virtual data& get_data() = 0;
  // The extra log lines are switched on.
  virtual bool debug() const = 0;
  // The bands in force (bits of the driver's band table).
  virtual unsigned band_mask() const = 0;

  virtual void restart_module(bool count) = 0;
  virtual void rotate_sim(bool count) = 0;
  // Another user (packet session, CSD call, pass-through) wants the port.
  virtual bool port_blocked() = 0;
  virtual void recheck_events() = 0;
  virtual void process_bands() = 0;
  virtual SimManager& GetCurrentSimManager() = 0;
  // The SIM refused its PIN (the record now says so): logged once, and the
  // refusal saved so that it holds across the unit's restarts.
  virtual void sim_pin_refused(SimManager& sim) = 0;
  virtual void WorkAroundATParserBeingUnresponsive(bool on) = 0;
  // The network's time for the unit's clock (source: wireless network);
  // zone in minutes, 2147483647 when none was given.
  virtual void set_network_time(long utc_seconds, int zone_minutes) = 0;

  // Peers of the driver that come later; until they exist these do nothing.
  // An incoming-call line ("+CRING:", "+CLIP:") for the CSD pipe.
  virtual void incoming_call_notify(std::string& line) { (void)line; }
  // A new-message indication: storage (0 unknown, 1 "SM", 2 "ME") and index.
  virtual void sms_notification(int memory, int index) {
    (void)memory;
    (void)index;
  }
  // A new message read from the module: true when it is done with and may
  // be deleted.
  virtual bool sms_received(zt::qnv::SMS::RxSMS const& sms) {
    (void)sms;
    return true;
  }
  // Known messages stay in the module for the serial clients.
  virtual bool sms_keep_known() { return false; }
  // The next message to send, when one is queued.
  virtual bool sms_pop(WlsCommon::SMS::TxMessage& out) {
    (void)out;
    return false;
  }
  // A status report's PDU in hexadecimal.
  virtual void forward_cds(int length, std::string const& pdu) {
    (void)length;
    (void)pdu;
  }
};

}  // namespace zt::qnv::wls_3g
