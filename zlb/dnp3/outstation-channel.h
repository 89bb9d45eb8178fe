// The outstation's application layer towards one master association: its
// copy of the event queue, sequence numbers and internal indications, the
// dispatch of requests, confirmations with time-outs and retries, and
// unsolicited responses.
//
// States: idle; waiting for a solicited confirm (a read response carried
// events) until the matching confirm or the first time-out; waiting for an
// unsolicited confirm until the matching confirm (or the solicited wait
// still open) or `retries` sends without one. A read that arrives while an
// unsolicited response waits is kept and served on the return to idle.
//
// A read answer larger than one fragment goes out fragment by fragment:
// FIR on the first, FIN on the last, each with the next sequence number,
// and each but the last asking for a confirmation before the next is sent.
// A time-out or another request ends such a response where it stands.
// Events count as reported once their fragment is sent; those of a fragment
// that was never confirmed are reported again by a later read.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "zlb/dnp3/application.h"
#include "zlb/dnp3/bytes.h"
#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/lpdu.h"
#include "zlb/dnp3/object-header.h"
#include "zlb/dnp3/points.h"
#include "zlb/dnp3/response-objects.h"
#include "zlb/dnp3/transport.h"

namespace zlb::dnp3 {

class outstation;

inline constexpr char const* state_labels[] = {"idle", "wait sol confirm", "wait unsol confirm"};

class outstation_channel {
 public:
  enum app_state { idle = 0, wait_sol_confirm = 1, wait_unsol_confirm = 2 };

  outstation_channel(outstation& owner, int index, int max_events);
  virtual ~outstation_channel() = default;
  outstation_channel(outstation_channel const&) = delete;
  outstation_channel& operator=(outstation_channel const&) = delete;

  void setup(int ticks_per_second, int confirm_timeout_ms, int retries);
  void set_association(zlb::dnp3::association& other, datalink* link, bool persistent);
  void set_datalink(datalink& link);
  void datalink_closed(datalink& link);
  void receive(datalink& link, Lpdu::UserData& user_data);
  void new_event(event& e, bool unsolicited);
  void events_confirmed();
  void tick();
  void change_state(app_state next);

  void init_response(bool fir, bool fin, bool con, bool uns, std::uint16_t extra_iin,
                     application::function_codes function);
  void send_null_response(std::uint16_t destination);
  void send_parameter_error(std::uint16_t destination);
  void send_function_unknown(std::uint16_t destination);
  void send_confirm(std::uint16_t destination);
  void send_unsolicited(Bytes& data);
  void transmit(std::uint16_t destination);
  void transmit_unsol();
  // IIN1 bits 0x02, 0x04, 0x08: events of class 1, 2, 3 not yet reported.
  std::uint16_t class_iin() const;

  application::header app_header;
  object::header obj_header;
  outstation* owner;
  zlb::dnp3::association association;
  bool persistent = false;
  bool connection_requested = false;
  std::uint8_t expected_confirm = 255;
  std::uint8_t sequence = 0;
  Bytes response;
  std::uint8_t unsolicited_sequence = 0;
  Bytes unsolicited_response;
  Bytes queued_request;
  std::uint16_t queued_source = 0;
  int last_activity = 0;
  std::list<event> events;
  int max_events;
  bool unsolicited_pending = false;
  int index;
  int ticks_per_second = 10;
  std::uint16_t last_destination = 0;
  app_state state = idle;
  int confirm_timeout_ms = 0;
  int confirm_countdown_ms = 0;
  int retries = 0;
  int retries_left = 0;
  bool unsolicited_allowed = false;
  std::uint16_t iin = application::IIN_DEVICE_RESTART;
  transport::function transport;

  // The objects of the last accepted select, which an operate must repeat
  // with the next sequence number before the confirm time-out runs out.
  Bytes selected_objects;
  std::uint8_t selected_sequence = 255;
  int select_countdown_ms = 0;

  // The fragments of a read answer still to be sent, where they go and the
  // indications they add; the events of the fragment awaiting its confirm.
  std::deque<response_fragment> pending_fragments;
  std::uint16_t response_destination = 0;
  std::uint16_t response_iin = 0;
  std::vector<std::uint64_t> in_flight;
  std::uint64_t next_event_serial = 0;

 private:
  void process_fragment(Bytes& fragment, std::uint16_t source);
  void dispatch(Bytes& request, std::uint16_t source);
  void handle_confirm();
  void handle_read(Bytes& request, std::uint16_t source);
  void handle_write(Bytes& request, std::uint16_t source);
  void handle_control(Bytes& request, std::uint16_t source, bool select_only);
  void handle_unsolicited_switch(Bytes& request, std::uint16_t source, bool enable);
  void send_unsolicited_data();
  // The unsolicited data that fits one fragment, its events marked
  // reported; `more` when eligible events were left out.
  bool build_unsolicited(Bytes& data, bool* more = nullptr);
  void start_response(response_objects& objects, std::uint16_t extra_iin, std::uint16_t destination);
  void send_next_fragment(bool first);
  void mark_reported(std::vector<std::uint64_t> const& serials, bool reported);
  // Drops the fragments not sent yet; the events of the one in flight are
  // reported again by a later read.
  void drop_solicited();
  void clear_selection();
  int ms_per_tick() const;
};

}  // namespace zlb::dnp3
