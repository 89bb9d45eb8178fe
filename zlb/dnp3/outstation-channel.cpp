// One master association: request dispatch, responses, confirmations with
// time-outs and retries, and unsolicited reporting.
#include "zlb/dnp3/outstation-channel.h"

#include <algorithm>
#include <vector>

#include "zlb/dnp3/outstation.h"
#include "zlb/os/time.h"

namespace zlb::dnp3 {

namespace {

// Room for objects in one response fragment after its 4-byte header.
constexpr std::size_t MAX_RESPONSE_OBJECTS = transport::MAX_FRAGMENT - 4;

using application::function_codes;

// What a request may change before a codec error stops it; put back so
// that a malformed request leaves the channel as it was.
struct channel_snapshot {
  // Of the event list, just the reported flags are copied, in list order. Events themselves are
  // not brought back by a restore.
  explicit channel_snapshot(outstation_channel& c)
      : state(c.state),
        expected_confirm(c.expected_confirm),
        sequence(c.sequence),
        unsolicited_sequence(c.unsolicited_sequence),
        retries_left(c.retries_left),
        confirm_countdown_ms(c.confirm_countdown_ms),
        iin(c.iin),
        queued_request(c.queued_request),
        queued_source(c.queued_source),
        selected_objects(c.selected_objects),
        selected_sequence(c.selected_sequence),
        select_countdown_ms(c.select_countdown_ms),
        pending_fragments(c.pending_fragments),
        response_destination(c.response_destination),
        response_iin(c.response_iin),
        in_flight(c.in_flight) {
    for (auto& e : c.events) reported.push_back(e.reported);
  }

  void restore_reported(outstation_channel& c) const {
    std::size_t i = 0;
    // Flags are matched to events by position, so the list must still begin with the same events.
    // Events appended since the copy lie past the end of the saved flags and keep their own.
    for (auto& e : c.events)
      if (i < reported.size()) e.reported = reported[i++];
  }

  void restore(outstation_channel& c) const {
    c.state = state;
    c.expected_confirm = expected_confirm;
    c.sequence = sequence;
    c.unsolicited_sequence = unsolicited_sequence;
    c.retries_left = retries_left;
    c.confirm_countdown_ms = confirm_countdown_ms;
    c.iin = iin;
    c.queued_request = queued_request;
    c.queued_source = queued_source;
    c.selected_objects = selected_objects;
    c.selected_sequence = selected_sequence;
    c.select_countdown_ms = select_countdown_ms;
    c.pending_fragments = pending_fragments;
    c.response_destination = response_destination;
    c.response_iin = response_iin;
    c.in_flight = in_flight;
    restore_reported(c);
  }

  outstation_channel::app_state state;
  std::uint8_t expected_confirm, sequence, unsolicited_sequence;
  int retries_left, confirm_countdown_ms;
  std::uint16_t iin;
  Bytes queued_request;
  std::uint16_t queued_source;
  Bytes selected_objects;
  std::uint8_t selected_sequence;
  int select_countdown_ms;
  std::deque<response_fragment> pending_fragments;
  std::uint16_t response_destination, response_iin;
  std::vector<std::uint64_t> in_flight;
  std::vector<bool> reported;
};

}  // namespace

outstation_channel::outstation_channel(outstation& owner, int index, int max_events)
    : owner(&owner), max_events(max_events), index(index) {}

// Clears persistent and unsolicited_allowed, so it has to run before a set_association that sets
// them for a dedicated association. The event queue and the association are left alone.
void outstation_channel::setup(int ticks, int confirm_timeout, int retry_count) {
  ticks_per_second = ticks;
  confirm_timeout_ms = confirm_timeout;
  retries = retry_count;
  persistent = false;
  unsolicited_pending = false;
  unsolicited_allowed = false;
  state = idle;
  application::set_nothing_expected(expected_confirm);
  pending_fragments.clear();
  in_flight.clear();
}

void outstation_channel::set_association(zlb::dnp3::association& other, datalink* link, bool dedicated) {
  // Without a link the association still works: transmit_unsol then asks the owner for a
  // connection instead of sending.
  if (link)
    transport.set_datalink(*link);
  else
    transport.link = nullptr;
  // A half-assembled fragment belongs to the previous association and must not be continued with
  // bytes from the new one.
  transport.fragment.clear();
  transport.assembling = false;
  // A false value leaves both flags as they are; setup is what clears them.
  if (dedicated) {
    persistent = true;
    unsolicited_allowed = true;
  }
  events.clear();
  unsolicited_pending = false;
  association = other;
  // Responses carry this indication until the master clears it with a write to group 80, index 7.
  iin = application::IIN_DEVICE_RESTART;
  state = idle;
  queued_request.clear();
  application::set_nothing_expected(expected_confirm);
  pending_fragments.clear();
  in_flight.clear();
  clear_selection();
}

void outstation_channel::set_datalink(datalink& link) {
  transport.set_datalink(link);
  link.set_association(association);
  // An unsolicited response is still waiting, so it is built again for the new link. This passes
  // through init_response, which takes a new sequence number and restarts the retries.
  if (state == wait_unsol_confirm) {
    Bytes data;
    if (build_unsolicited(data)) send_unsolicited(data);
  }
}

void outstation_channel::datalink_closed(datalink& link) {
  if (transport.clear_datalink(link)) last_activity = 0;
}

void outstation_channel::receive(datalink& link, Lpdu::UserData& user_data) {
  last_activity = static_cast<int>(zlb::os::uptime());
  // transmit_unsol made the request with false; now that a link has delivered data, the owner is
  // called with true, once per request.
  if (connection_requested) {
    owner->request_connection(index, true);
    connection_requested = false;
  }
  // Has to be read before set_datalink, after which the transport has a link in any case.
  bool had_link = transport.has_datalink();
  transport.set_datalink(link);
  // The response was waiting with no link to go out on. If there is nothing left to report, the
  // wait ends here, and change_state may then serve a queued read.
  if (state == wait_unsol_confirm && !had_link) {
    Bytes data;
    if (build_unsolicited(data))
      send_unsolicited(data);
    else
      change_state(idle);
  }
  std::uint16_t from = 0;
  if (!transport.receive(from, user_data)) return;
  Bytes fragment;
  // The swap empties the transport's buffer before processing starts, so it is clean for the next
  // fragment even if process_fragment throws.
  fragment.swap(transport.fragment);
  process_fragment(fragment, from);
}

void outstation_channel::new_event(event& e, bool unsolicited) {
  if (static_cast<int>(events.size()) > max_events) events.pop_front();
  events.push_back(e);
  events.back().reported = false;
  // Fragments refer to events by this serial, which stays valid while other events leave the
  // queue.
  events.back().serial = ++next_event_serial;
  if (unsolicited_allowed && unsolicited) unsolicited_pending = true;
}

void outstation_channel::events_confirmed() {
  // Goes by the flag and not by serials: whatever is marked at this moment leaves the queue.
  events.remove_if([](event const& e) { return e.reported; });
}

int outstation_channel::ms_per_tick() const {
  // 10 ticks per second give 100 ms. A rate of 0 or less counts as one tick per second, and a rate
  // above 1000, where the division gives 0, is raised to 1 ms so that the countdowns still run
  // out.
  int per = ticks_per_second > 0 ? 1000 / ticks_per_second : 1000;
  return per > 0 ? per : 1;
}

void outstation_channel::tick() {
  // Runs before the state is looked at, so a select also ages while a confirm is awaited.
  if (select_countdown_ms > 0) select_countdown_ms -= ms_per_tick();
  if (state == wait_sol_confirm || state == wait_unsol_confirm) {
    // With a time-out of 5000 ms and 100 ms per tick, the wait runs out on the 50th tick.
    confirm_countdown_ms -= ms_per_tick();
    if (confirm_countdown_ms > 0) return;
    confirm_countdown_ms = confirm_timeout_ms;
    // A solicited wait starts with 1 left, so its first time-out ends it. With retries at 3, an
    // unsolicited response is sent again on the first two time-outs and given up on the third:
    // three sends in all.
    if (--retries_left <= 0) {
      drop_solicited();
      // Must come before change_state, which may serve the queued read and so set a new expected
      // confirm.
      application::set_nothing_expected(expected_confirm);
      change_state(idle);
      return;
    }
    if (state == wait_unsol_confirm) {
      // A master that has sent a read is served at once rather than after the remaining retries.
      if (queued_request.empty())
        transmit_unsol();  // the kept response, same sequence
      else
        change_state(idle);
    }
    return;
  }
  // Reached in the idle state alone; during a wait the flag stays set until the wait is over.
  if (unsolicited_pending) send_unsolicited_data();
}

void outstation_channel::send_unsolicited_data() {
  Bytes data;
  bool more = false;
  // When nothing can be built, more stays false and the pending flag is cleared too.
  bool any = build_unsolicited(data, &more);
  // What did not fit goes once this one is confirmed.
  unsolicited_pending = more;
  if (any) send_unsolicited(data);
}

bool outstation_channel::build_unsolicited(Bytes& data, bool* more) {
  response_objects objects;
  object::header none;
  if (!owner->read_encode_events(events, none, objects, true)) return false;
  // Only the first fragment is used. Events in the others stay unmarked, so they remain eligible
  // for the next unsolicited response.
  std::vector<response_fragment> fragments = cut_into_fragments(objects, MAX_RESPONSE_OBJECTS);
  if (fragments.empty()) return false;
  data = std::move(fragments.front().objects);
  // Marked before the header is built, so that class_iin does not announce the events this
  // response itself carries.
  mark_reported(fragments.front().events, true);
  if (more) *more = fragments.size() > 1;
  return true;
}

void outstation_channel::mark_reported(std::vector<std::uint64_t> const& serials, bool reported) {
  if (serials.empty()) return;
  for (auto& e : events)
    if (std::find(serials.begin(), serials.end(), e.serial) != serials.end()) e.reported = reported;
}

std::uint16_t outstation_channel::class_iin() const {
  std::uint16_t bits = 0;
  for (auto const& e : events) {
    // Events already sent are skipped even while their confirm is outstanding, so the bits tell
    // the master what is still to be fetched.
    if (e.reported) continue;
    if (e.event_class == 1) bits |= application::IIN_CLASS_1_EVENTS;
    if (e.event_class == 2) bits |= application::IIN_CLASS_2_EVENTS;
    if (e.event_class == 3) bits |= application::IIN_CLASS_3_EVENTS;
  }
  return bits;
}

void outstation_channel::drop_solicited() {
  pending_fragments.clear();
  // Unmarking needs the serials, so in_flight is cleared last.
  mark_reported(in_flight, false);
  in_flight.clear();
}

void outstation_channel::start_response(response_objects& objects, std::uint16_t extra_iin,
                                        std::uint16_t destination) {
  std::vector<response_fragment> fragments = cut_into_fragments(objects, MAX_RESPONSE_OBJECTS);
  pending_fragments.assign(std::make_move_iterator(fragments.begin()), std::make_move_iterator(fragments.end()));
  // send_next_fragment takes the front element, so the queue must hold at least one, even if it is
  // empty.
  if (pending_fragments.empty()) pending_fragments.emplace_back();  // an answer without objects
  response_destination = destination;
  // Kept in a member because the later fragments are sent from handle_confirm, long after the read
  // was handled.
  response_iin = extra_iin;
  send_next_fragment(true);
}

// The caller must make sure that pending_fragments is not empty.
void outstation_channel::send_next_fragment(bool first) {
  response_fragment fragment = std::move(pending_fragments.front());
  pending_fragments.pop_front();
  const bool last = pending_fragments.empty();
  // The first fragment keeps the sequence number of the request and later ones count on: a read
  // with number 5 is answered with 5, 6 and 7.
  if (!first) sequence = application::inc_seq_num(sequence);
  // As in build_unsolicited, marking comes before init_response so that the class bits leave these
  // events out.
  mark_reported(fragment.events, true);
  in_flight = fragment.events;
  // Of three fragments without events, the first two ask for a confirm and the last does not. One
  // event in the last is enough to make it ask as well.
  const bool confirm = !last || !fragment.events.empty();
  // init_response leaves the state alone when no confirm is asked for, so the wait from the
  // previous fragment is ended here. The state is set directly because change_state could start a
  // queued read before this fragment is out.
  if (!first && !confirm) {
    // The last of several, without events: nothing more is awaited.
    application::set_nothing_expected(expected_confirm);
    state = idle;
  }
  init_response(first, last, confirm, false, response_iin, function_codes::response);
  appendBytes(response, fragment.objects);
  transmit(response_destination);
}

void outstation_channel::change_state(app_state next) {
  app_state previous = state;
  state = next;
  // Only a real return to idle serves the kept read. The new state is already set at this point;
  // otherwise dispatch would see the unsolicited wait and queue the read again.
  if (next != idle || previous == idle || queued_request.empty()) return;
  Bytes request;
  // Emptying the member first keeps a nested change_state from serving the same read twice.
  request.swap(queued_request);
  std::uint16_t source = queued_source;
  try {
    process_fragment(request, source);
  } catch (int) {
    // A malformed queued read gets no response, as it would have at once.
  }
}

// Writes the header and, when a confirm is asked for, also starts the wait for it. The caller then
// appends its objects and transmits. The buffer is cleared here, so nothing may be appended
// earlier.
void outstation_channel::init_response(bool fir, bool fin, bool con, bool uns, std::uint16_t extra_iin,
                                       function_codes function) {
  Bytes& buffer = uns ? unsolicited_response : response;
  buffer.clear();
  if (con && uns) {
    // Unsolicited responses have their own counter. A retry calls transmit_unsol directly and
    // therefore keeps its number.
    unsolicited_sequence = application::inc_seq_num(unsolicited_sequence);
    state = wait_unsol_confirm;
    retries_left = retries;
  } else if (con) {
    state = wait_sol_confirm;
    // The confirm must repeat the number this response goes out with, so sequence has to be final
    // before the call.
    expected_confirm = sequence;
    retries_left = 1;
  }
  if (con) confirm_countdown_ms = confirm_timeout_ms;
  // Three sources are joined: bits for this response alone, the lasting ones in iin, and the event
  // classes as they stand now.
  application::header(fir, fin, con, uns, uns ? unsolicited_sequence : sequence, function,
                      static_cast<std::uint16_t>(extra_iin | iin | class_iin()))
      .encode(buffer);
}

void outstation_channel::send_null_response(std::uint16_t destination) {
  init_response(true, true, false, false, 0, function_codes::response);
  transmit(destination);
}

void outstation_channel::send_parameter_error(std::uint16_t destination) {
  init_response(true, true, false, false, application::IIN_PARAMETER_ERROR, function_codes::response);
  transmit(destination);
}

void outstation_channel::send_function_unknown(std::uint16_t destination) {
  if (is_broadcast(destination)) return;
  init_response(true, true, false, false, application::IIN_FUNCTION_UNKNOWN, function_codes::response);
  transmit(destination);
}

void outstation_channel::send_confirm(std::uint16_t destination) {
  // Built without init_response, so the state, the countdown and the expected confirm stay
  // untouched.
  response.clear();
  application::header(true, true, false, false, sequence, function_codes::confirm, 0).encode(response);
  transmit(destination);
}

void outstation_channel::send_unsolicited(Bytes& data) {
  // Comes before the append because it clears unsolicited_response.
  init_response(true, true, true, true, 0, function_codes::unsolicited_response);
  appendBytes(unsolicited_response, data);
  transmit_unsol();
}

void outstation_channel::transmit(std::uint16_t destination) {
  last_activity = static_cast<int>(zlb::os::uptime());
  last_destination = destination;
  transport.transmit(destination, response);
}

void outstation_channel::transmit_unsol() {
  if (!transport.has_datalink()) {
    // The state stays at the unsolicited wait and its time-outs go on. Once a link appears,
    // receive or set_datalink builds the response afresh.
    connection_requested = true;
    owner->request_connection(index, false);
    return;
  }
  last_activity = static_cast<int>(zlb::os::uptime());
  last_destination = association.address;
  transport.transmit(association.address, unsolicited_response);
}

void outstation_channel::clear_selection() {
  selected_objects.clear();
  // With nothing expected here, no operate can match, whatever its sequence number.
  application::set_nothing_expected(selected_sequence);
  select_countdown_ms = 0;
}

void outstation_channel::process_fragment(Bytes& fragment, std::uint16_t source) {
  // The first two bytes are the control byte and the function code. Codes with the top bit set are
  // responses, which carry two more bytes of indications, hence the 4 below.
  if (fragment.size() < 2) return;
  if ((fragment[1] & 0x80) && fragment.size() < 4) return;
  // Taken before dispatch touches any member. The exception still reaches the caller after the
  // restore; change_state catches it for queued reads if it is an int.
  channel_snapshot before(*this);
  try {
    dispatch(fragment, source);
  } catch (...) {
    before.restore(*this);
    throw;
  }
}

void outstation_channel::dispatch(Bytes& fragment, std::uint16_t source) {
  // Decoding works on a copy, since a queued read must be kept whole, header included, to be
  // dispatched again later.
  Bytes request = fragment;
  app_header.decode(request);
  function_codes function = app_header.get_function_code();
  // Handled before sequence is overwritten below: a confirm answers an earlier response and does
  // not start a new exchange.
  if (function == function_codes::confirm) {
    handle_confirm();
    return;
  }
  // Another request ends a response still going out fragment by fragment.
  if (!pending_fragments.empty()) {
    drop_solicited();
    application::set_nothing_expected(expected_confirm);
    if (state == wait_sol_confirm) state = idle;
  }
  // Responses to this request repeat its number, and handle_control compares it with that of the
  // select.
  sequence = app_header.get_seq_num();
  if (function == function_codes::read) {
    if (state == wait_unsol_confirm) {
      // There is room for one read, so a newer one replaces the one already kept.
      queued_request = fragment;
      queued_source = source;
      return;
    }
    clear_selection();
    handle_read(request, source);
    return;
  }
  if (state == wait_unsol_confirm) {
    // Requests other than reads are answered during the unsolicited wait, which itself goes on.
    // They also supersede a read kept earlier and any solicited confirm still open.
    queued_request.clear();
    drop_solicited();
    application::set_nothing_expected(expected_confirm);
  }
  // Select and operate are left to handle_control, which needs the old selection for its
  // comparison. Any other request in between cancels it, so select, write, operate does not
  // execute the operate.
  if (function != function_codes::operate && function != function_codes::select) clear_selection();
  switch (function) {
    case function_codes::write: handle_write(request, source); return;
    case function_codes::select: handle_control(request, source, true); return;
    case function_codes::operate: handle_control(request, source, false); return;
    case function_codes::immediate_freeze:
      owner->freeze(false);
      send_null_response(source);
      return;
    // The forms without acknowledgement return with no response at all.
    case function_codes::immediate_freeze_no_ack: owner->freeze(false); return;
    case function_codes::freeze_clear:
      owner->freeze(true);
      send_null_response(source);
      return;
    case function_codes::freeze_clear_no_ack: owner->freeze(true); return;
    case function_codes::enable_unsolicited: handle_unsolicited_switch(request, source, true); return;
    case function_codes::disable_unsolicited: handle_unsolicited_switch(request, source, false); return;
    case function_codes::assign_class:
      owner->handle_class_assignment(request);
      send_null_response(source);
      return;
    default: send_function_unknown(source); return;
  }
}

void outstation_channel::handle_confirm() {
  std::uint8_t seq = app_header.get_seq_num();
  if (state == wait_sol_confirm) {
    // A confirm with another number is ignored, and the wait continues until the right one or the
    // time-out.
    if (seq != expected_confirm) return;
    events_confirmed();
    // These events have left the queue, so a later drop_solicited has nothing to unmark for this
    // fragment.
    in_flight.clear();
    if (!pending_fragments.empty()) {
      // Sets up the next wait itself, so the idle transition below is left to the last fragment.
      send_next_fragment(false);
      return;
    }
    application::set_nothing_expected(expected_confirm);
    change_state(idle);
  } else if (state == wait_unsol_confirm) {
    // Both kinds of confirm can arrive in this state; the unsolicited bit tells which counter the
    // number belongs to.
    if (app_header.get_unsolicited()) {
      if (seq != unsolicited_sequence) return;
      events_confirmed();
      // If a solicited confirm was still open when the unsolicited response went out, that wait is
      // resumed. A queued read then stays queued until the channel becomes idle.
      change_state(application::is_nothing_expected(expected_confirm) ? idle : wait_sol_confirm);
    } else if (!application::is_nothing_expected(expected_confirm) && seq == expected_confirm) {
      // This closes the older solicited wait alone; the state does not change, because the
      // unsolicited confirm is still due.
      events_confirmed();
      drop_solicited();
      application::set_nothing_expected(expected_confirm);
    }
  }
}

void outstation_channel::handle_read(Bytes& request, std::uint16_t source) {
  // Encoding may mark events, so the flags are saved here as well: the error path below returns
  // normally, and the restore in process_fragment does not run.
  channel_snapshot before(*this);
  response_objects objects;
  std::uint16_t extra_iin = 0;
  while (!request.empty()) {
    // A remainder of one or two bytes decodes as invalid without being removed, so it ends the
    // loop through the error path.
    obj_header.decode(request);
    if (obj_header.mode == object::invalid) {
      // Nothing of this request is sent, so nothing of it was reported.
      before.restore_reported(*this);
      send_parameter_error(source);
      return;
    }
    // Group 60 asks for classes of data rather than for one object type: variation 1 is the static
    // data, the others are event classes.
    if (obj_header.group == 60 && obj_header.variation == 1) {
      owner->read_encode_all(objects);
    } else if (obj_header.group == 60) {
      owner->read_encode_events(events, obj_header, objects, false);
    } else {
      owner->read_encoder(events, obj_header, request, objects, &extra_iin);
    }
  }
  // Reached once all headers are accepted, so the master gets either one answer to the whole
  // request or the error.
  start_response(objects, extra_iin, source);
}

void outstation_channel::handle_write(Bytes& request, std::uint16_t source) {
  bool accepted = true;
  // Objects take effect as they are met. One that was accepted stays in force when a later one is
  // refused, although the answer is then a parameter error.
  while (!request.empty() && accepted) {
    obj_header.decode(request);
    if (obj_header.mode == object::invalid) {
      accepted = false;
    } else if (obj_header.group == 80) {
      // The one accepted form is a 1-byte range from 7 to 7: the header bytes 50 01 00 07 07, then
      // the value byte.
      bool restart_bit = obj_header.variation == 1 && obj_header.mode == object::range &&
                         obj_header.prefix_code == 0 && obj_header.range_code == 0 && obj_header.start == 7 &&
                         obj_header.stop == 7;
      if (restart_bit) {
        // Takes the value byte away so that the next header starts in the right place.
        removeUINT8(request);
        iin = static_cast<std::uint16_t>(iin & ~application::IIN_DEVICE_RESTART);
      } else {
        accepted = false;
      }
    } else if (obj_header.group == 50 && !owner->permitted(association, function_codes::write)) {
      accepted = false;
    } else {
      // A refused object ends the request: its data is never read as a header.
      accepted = owner->write_decoder(obj_header, request);
    }
  }
  if (is_broadcast(source)) return;
  if (accepted)
    send_null_response(source);
  else
    send_parameter_error(source);
}

void outstation_channel::handle_control(Bytes& request, std::uint16_t source, bool select_only) {
  // Copied before parsing uses the request up; the reply repeats these bytes and a select stores
  // them for comparison.
  Bytes objects = request;
  if (!select_only) {
    // A select with number 3 has to be followed by an operate with number 4, the same object
    // bytes, and before the countdown ends.
    bool repeats_select = !application::is_nothing_expected(selected_sequence) && select_countdown_ms > 0 &&
                          sequence == application::inc_seq_num(selected_sequence) && objects == selected_objects;
    // Cleared whatever the comparison gave, so one select allows one operate and a repeated
    // operate is not carried out again.
    clear_selection();
    if (!repeats_select) {
      send_null_response(source);
      return;
    }
  }
  // Select and operate are asked for separately, so permission for the first does not imply the
  // second.
  if (!owner->permitted(association, select_only ? function_codes::select : function_codes::operate)) {
    send_null_response(source);
    return;
  }
  while (!request.empty()) {
    obj_header.decode(request);
    bool block = obj_header.mode != object::invalid && obj_header.group == 12 && obj_header.variation == 1;
    // Blocks are passed to the owner one by one, so those before a refused block have already been
    // handled. The refusal shows in the reply, which comes back without the objects.
    if (!block || !owner->crob_parser(obj_header, select_only, request, response)) {
      send_null_response(source);
      return;
    }
  }
  // Clears the response buffer, which crob_parser was also given, before the objects are repeated
  // into it.
  init_response(true, true, false, false, 0, function_codes::response);
  appendBytes(response, objects);
  transmit(source);
  if (select_only) {
    // Stored after the loop, so a select with a refused block does not become one that an operate
    // can match. The confirm time-out also serves as the time allowed for the operate.
    selected_objects = objects;
    selected_sequence = sequence;
    select_countdown_ms = confirm_timeout_ms;
  }
}

void outstation_channel::handle_unsolicited_switch(Bytes& request, std::uint16_t source, bool enable) {
  while (!request.empty()) {
    obj_header.decode(request);
    if (obj_header.mode == object::invalid) {
      // Headers before the invalid one have already been applied by the owner and stay so.
      send_parameter_error(source);
      return;
    }
    owner->handle_unsolicited_control(obj_header, request, enable);
  }
  send_null_response(source);
}

}  // namespace zlb::dnp3
