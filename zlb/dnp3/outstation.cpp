// The outstation: set-up, connections, the receive path that lends channels
// to masters, the time base and the request handlers over the points.
#include "zlb/dnp3/outstation.h"

#include <sys/time.h>

#include <algorithm>

#include "platform/system-clock.h"
#include "zlb/dnp3/transport.h"

namespace zlb::dnp3 {

namespace {

// In nanoseconds this is 9.0e18, just under the signed 64-bit limit of about 9.22e18.
// write_decoder compares it with the seconds after the timezone offset has been added.
constexpr std::int64_t MAX_CLOCK_SECONDS = 9000000000LL;

// Consumes one index from the request. A size other than 1 or 2 is read as four bytes, so a caller
// that must refuse odd sizes has to check first, as crob_parser does.
std::uint32_t remove_index(Bytes& in, int size) {
  switch (size) {
    case 1: return removeUINT8(in);
    case 2: return removeUINT16(in);
    default: return removeUINT32(in);
  }
}

// The casts drop high bits, so the size must be wide enough for the index. The event encoders
// choose 1 up to index 255 and 2 above it, while read_encoder reuses the width the request came
// with.
void append_index(Bytes& out, std::uint32_t index, int size) {
  switch (size) {
    case 1: appendUINT8(out, static_cast<std::uint8_t>(index)); return;
    case 2: appendUINT16(out, static_cast<std::uint16_t>(index)); return;
    default: appendUINT32(out, index); return;
  }
}

// In these two formats a point is a single bit rather than whole bytes, so the encoders give the
// point a zero byte to write into before calling encode.
bool is_packed(int group, int variation) { return (group == 1 || group == 10) && variation == 1; }

// Class named by a group 60 variation in a class assignment; -1 for none.
int assigned_class(int variation) {
  // Variation 2 gives class 1 and variation 4 gives class 3, the same numbering that
  // read_encode_events and new_event use for event_class.
  if (variation >= 1 && variation <= 4) return variation - 1;
  if (variation == 5) return 4;
  return -1;
}

}  // namespace

void strip_index_headers(object::header& header, Bytes& request) {
  if (header.mode != object::count_with_index) return;
  for (std::uint32_t i = 0; i < header.count; ++i) remove_index(request, header.prefix_size);
}

outstation::outstation() = default;
outstation::~outstation() = default;

// Both functors are kept by address, so the caller must keep them alive as long as this object may
// use them. The channels and links get their position in the vector as their number, which the
// other calls take as an argument.
void outstation::init_channels(int events_per_channel, int channel_count, int datalink_count,
                               zlb::callbacks::functor_2<int, Lpdu const&>& transmit,
                               connection_functor& request_connection) {
  zlb::os::mutex_guard guard(lock);
  for (int i = 0; i < channel_count; ++i)
    channels.push_back(std::make_unique<outstation_channel>(*this, i, events_per_channel));
  for (int i = 0; i < datalink_count; ++i) datalinks.push_back(std::make_unique<datalink>(&transmit, i));
  connection_callback = &request_connection;
}

// Channel numbers are positions in the vector filled by init_channels, so a call made before it
// finds no channel and is dropped silently.
void outstation::setup_channel(int channel, int ticks_per_second, int confirm_timeout_ms, int retries) {
  zlb::os::mutex_guard guard(lock);
  if (auto* c = get_channel(channel)) c->setup(ticks_per_second, confirm_timeout_ms, retries);
}

void outstation::setup_datalink(int link, std::uint16_t local_address, std::uint16_t remote_address,
                                int ticks_per_second, int keepalive_ms, bool unused) {
  zlb::os::mutex_guard guard(lock);
  if (link < 0 || link >= static_cast<int>(datalinks.size())) return;
  datalinks[link]->setup(local_address, remote_address, ticks_per_second, keepalive_ms, unused);
}

// Ties a channel to one configured master. A link out of range still sets the association, but
// with a null datalink. With a valid link, the association goes to both sides, because receive
// finds the channel by comparing the two.
void outstation::set_persistent_channel(int channel, int link, std::string& id, std::uint16_t master_address) {
  zlb::os::mutex_guard guard(lock);
  auto* c = get_channel(channel);
  if (!c) return;
  association master{id, master_address};
  datalink* bound = link >= 0 && link < static_cast<int>(datalinks.size()) ? datalinks[link].get() : nullptr;
  c->set_association(master, bound, true);
  if (bound) bound->set_association(master);
}

// Points are numbered separately for each type, in order of registration: the third counter gets 2
// even if ten inputs came before it. That position is the index masters use, so the order of
// registration matters. The point is not owned and must outlive its entry in the list.
int outstation::register_point(dnp_point& point) {
  zlb::os::mutex_guard guard(lock);
  auto& list = points[point.get_type()];
  list.push_back(&point);
  return static_cast<int>(list.size()) - 1;
}

// Reaches just the points registered so far and leaves the class switches in class_unsolicited
// alone, so it belongs after the last register_point call.
void outstation::set_unsolicited_default_state(bool on) {
  zlb::os::mutex_guard guard(lock);
  for (auto& list : points)
    for (auto* p : list) p->set_unsolicit_enabled(on);
}

// A channel number out of range still resets the link but attaches no channel; receive then picks
// one from the association when user data arrives.
void outstation::new_connection(int link, bool keepalive, int channel) {
  zlb::os::mutex_guard guard(lock);
  if (link < 0 || link >= static_cast<int>(datalinks.size())) return;
  datalinks[link]->reset(keepalive);
  if (auto* c = get_channel(channel)) c->set_datalink(*datalinks[link]);
}

// The link is stopped before the channels hear of it. Each channel is told, whichever link it
// uses, and gets the closed link as argument to compare with its own.
void outstation::end_connection(int link) {
  zlb::os::mutex_guard guard(lock);
  if (link < 0 || link >= static_cast<int>(datalinks.size())) return;
  datalinks[link]->stop();
  for (auto& c : channels) c->datalink_closed(*datalinks[link]);
}

bool outstation::check_datalink(int link) {
  zlb::os::mutex_guard guard(lock);
  if (link < 0 || link >= static_cast<int>(datalinks.size())) return false;
  return !datalinks[link]->failed;
}

// Takes the input frame by frame and hands user data to the channel whose association equals the
// link's. The lock is held throughout, so events raised by other threads wait until the input is
// used up.
void outstation::receive(int link, Bytes& input, std::string& id) {
  zlb::os::mutex_guard guard(lock);
  if (link < 0 || link >= static_cast<int>(datalinks.size())) return;
  datalink& dl = *datalinks[link];
  // The loop ends when dl.receive has consumed the whole input, so each call must take bytes from
  // it or throw. Frames that yield no user data just move on to the next pass.
  while (!input.empty()) {
    Lpdu::UserData& user_data = dl.receive(input, id);
    if (user_data.data.empty()) continue;
    outstation_channel* target = nullptr;
    for (auto& c : channels)
      if (c->association == dl.association) {
        target = c.get();
        break;
      }
    if (!target) {
      // With no channel for this master, the non-persistent one with the oldest last_activity is
      // lent to it, replacing its former association. On a tie the lower channel number wins.
      // Persistent channels are passed over.
      for (auto& c : channels)
        if (!c->persistent && (!target || c->last_activity < target->last_activity)) target = c.get();
      if (!target) continue;  // every channel belongs to a configured master
      target->set_association(dl.association, &dl, false);
    }
    target->receive(dl, user_data);
  }
}

void outstation::tick() {
  zlb::os::mutex_guard guard(lock);
  for (auto& c : channels) c->tick();
  for (auto& d : datalinks) d->tick();
}

outstation_channel* outstation::get_channel(int channel) {
  if (channel < 0 || channel >= static_cast<int>(channels.size())) return nullptr;
  return channels[channel].get();
}

// An event counts as unsolicited if its point is enabled or its class, 1 to 3, is switched on;
// class 1 is entry 0. Each channel gets the event, since each serves a different master.
void outstation::new_event(event& e) {
  zlb::os::mutex_guard guard(lock);
  bool unsolicited = e.point->get_unsolicit_enabled() ||
                     (e.event_class >= 1 && e.event_class <= 3 && class_unsolicited[e.event_class - 1]);
  for (auto& c : channels) c->new_event(e, unsolicited);
}

// Gives milliseconds with the timezone offset taken out of the system clock. With an offset of 60
// minutes, a clock at 7200 s gives 3600000. write_decoder adds the same offset, so the two must
// change together.
std::uint64_t outstation::get_time_stamp() {
  timeval now{};
  zt::platform::get_time_of_day(now);
  std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) - 60LL * timezone_offset;
  // A negative value would wrap to a huge time in the unsigned cast below.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
}

std::uint16_t outstation::elapsed_since_cto(std::uint64_t time) {
  if (time < cto) return 0;
  std::uint64_t elapsed = (time - cto) / 1000;
  // Holds the result at 65535, where the cast alone would wrap round to a small number.
  return elapsed > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(elapsed);
}

void outstation::request_connection(int channel, bool data_arrived) {
  if (connection_callback) (*connection_callback)(channel, data_arrived);
}

// Without a permit callback, no function is refused here.
bool outstation::permitted(association const& master, application::function_codes function) {
  return !permit_callback || (*permit_callback)(master, function);
}

std::vector<dnp_point*>* outstation::list_of_group(int group) {
  switch (group) {
    case 1: return &points[binary_input];
    case 10: return &points[binary_output];
    case 20:
    // Groups 20 and 21 share the counter points; the group number passed on to encode tells the
    // two apart.
    case 21: return &points[counter];
    case 30: return &points[analog_input];
    case 40: return &points[analog_output];
    default: return nullptr;
  }
}

// For count_with_index the prefixes are consumed even when n is 0 or an index is out of range,
// which leaves the request at whatever follows them. The other modes read nothing from it.
// Duplicate prefixes give duplicate entries.
std::vector<int> outstation::select(object::header& header, Bytes& request, int n, int* missing) {
  std::vector<int> out;
  switch (header.mode) {
    case object::all:
      for (int i = 0; i < n; ++i) out.push_back(i);
      break;
    case object::range:
      // A range running past the list is cut, not refused: 3 to 9 over 5 points gives 3 and 4. The
      // test on n also keeps n - 1 from going below zero.
      if (n > 0 && header.start <= header.stop && header.start < static_cast<std::uint32_t>(n)) {
        std::uint32_t last = std::min<std::uint32_t>(header.stop, static_cast<std::uint32_t>(n - 1));
        for (std::uint32_t i = header.start; i <= last; ++i) out.push_back(static_cast<int>(i));
      }
      break;
    case object::count_no_index:
      for (std::uint32_t i = 0; i < header.count && i < static_cast<std::uint32_t>(n); ++i)
        out.push_back(static_cast<int>(i));
      break;
    case object::count_with_index:
      for (std::uint32_t k = 0; k < header.count; ++k) {
        std::uint32_t index = remove_index(request, header.prefix_size);
        if (index < static_cast<std::uint32_t>(n))
          out.push_back(static_cast<int>(index));
        else if (missing)
          ++*missing;
      }
      break;
    default:
      if (n > 0) out.push_back(0);
      break;
  }
  return out;
}

void outstation::encode_ranges(std::vector<dnp_point*>& list, std::vector<int> const& indexes, int group,
                               int variation, response_objects& response) {
  const bool packed = is_packed(group, variation);
  object_block block;
  int last = -1;
  // Pushes the block only if it holds objects, so the first call merely fills in the header fields
  // and repeated calls after failed points add nothing.
  auto flush = [&] {
    if (block.size() > 0) response.push_back(std::move(block));
    block = object_block();
    block.group = static_cast<std::uint8_t>(group);
    block.variation = static_cast<std::uint8_t>(variation);
    block.form = object_block::range;
    block.packed = packed;
  };
  flush();
  for (int i : indexes) {
    Bytes one;
    if (packed) one.push_back(0);
    // A point that cannot encode the variation closes the current run. If point 2 of 0 to 4 fails,
    // the response gets the ranges 0 to 1 and 3 to 4.
    if (!list[i]->encode(one, group, variation, packed ? 0 : -1)) {
      flush();
      continue;
    }
    // A range header gives only its first and last index, so a gap in the indexes needs a new
    // block.
    if (block.size() > 0 && i != last + 1) flush();
    if (block.size() == 0) block.first = static_cast<std::uint32_t>(i);
    block.add(std::move(one));
    last = i;
  }
  flush();
}

// Static groups are answered from the point lists, group 50 from the clock, and other groups are
// tried as event groups. Each early return for a count_with_index header strips the prefixes
// first, or they would be taken for the next header.
bool outstation::read_encoder(std::list<event>& events, object::header& header, Bytes& request,
                              response_objects& response, std::uint16_t* extra_iin) {
  zlb::os::mutex_guard guard(lock);
  if (header.group == 50) {
    if (header.variation == 0 || header.variation == 1) {
      object_block time;
      time.group = 50;
      time.variation = 1;
      time.form = object_block::count;
      Bytes now;
      appendUINT48(now, get_time_stamp());
      time.add(std::move(now));
      response.push_back(std::move(time));
    }
    return false;
  }
  auto* list = list_of_group(header.group);
  if (!list) {
    bool wrote = read_event_encoder(events, header, request, response);
    // Index prefixes are never object data of the next header.
    strip_index_headers(header, request);
    return wrote;
  }
  if (list->empty()) {
    strip_index_headers(header, request);
    return false;
  }
  int n = static_cast<int>(list->size());
  // Variation 0 asks for the default, which the first point of the list decides for the whole
  // header.
  int variation = header.variation == 0 ? list->front()->get_default_var(header.group) : header.variation;
  if (variation < 0) {
    strip_index_headers(header, request);
    return false;
  }
  if (header.mode != object::count_with_index) {
    encode_ranges(*list, select(header, request, n), header.group, variation, response);
    return false;
  }
  // With 5 points, a request for indexes 1 and 7 is answered with point 1, and the parameter error
  // bit is set for 7.
  int missing = 0;
  std::vector<int> indexes = select(header, request, n, &missing);
  if (missing && extra_iin) *extra_iin |= application::IIN_PARAMETER_ERROR;
  object_block block;
  block.group = header.group;
  block.variation = static_cast<std::uint8_t>(variation);
  block.form = object_block::indexed;
  block.prefix_size = header.prefix_size;
  const bool packed = is_packed(header.group, variation);
  for (int i : indexes) {
    Bytes one;
    append_index(one, static_cast<std::uint32_t>(i), header.prefix_size);
    if (packed) one.push_back(0);  // a byte of its own for each point
    // Here one point that cannot encode the variation drops the whole block, unlike encode_ranges,
    // which only splits the run.
    if (!(*list)[i]->encode(one, header.group, variation, 0)) return false;
    block.add(std::move(one));
  }
  if (block.size() > 0) response.push_back(std::move(block));
  return false;
}

bool outstation::read_event_encoder(std::list<event>& events, object::header& header, Bytes& request,
                                    response_objects& response) {
  (void)request;
  zlb::os::mutex_guard guard(lock);
  std::vector<event*> matching;
  int largest = 0;
  for (auto& e : events)
    if (e.point->get_default_group(event_group) == header.group) {
      matching.push_back(&e);
      // Taken over all matching events, including those a count limit leaves out below, so the
      // prefix may be two bytes wide even if the events sent would fit in one.
      largest = std::max(largest, e.point->get_index());
    }
  if (matching.empty()) return false;
  std::size_t count = matching.size();
  // A count limit keeps the events at the front of the list: a count of 3 with 8 matching events
  // sends the first 3.
  if (header.mode == object::count_no_index) count = std::min<std::size_t>(count, header.count);
  if (count == 0) return false;
  int variation = header.variation ? header.variation : matching.front()->point->get_default_var(header.group);
  object_block block;
  block.group = header.group;
  block.variation = static_cast<std::uint8_t>(variation);
  block.form = object_block::indexed;
  block.prefix_size = largest <= 255 ? 1 : 2;
  for (std::size_t k = 0; k < count; ++k) {
    event& e = *matching[k];
    Bytes one;
    append_index(one, static_cast<std::uint32_t>(e.point->get_index()), block.prefix_size);
    if (!e.point->encode(one, header.group, variation, e)) return false;  // a variation no event has
    block.add(std::move(one), e.serial);
  }
  response.push_back(std::move(block));
  return true;
}

// Builds the static data of each kind of point under the default variation of its first point.
// Empty kinds are skipped because front() needs an element.
void outstation::read_encode_all(response_objects& response) {
  zlb::os::mutex_guard guard(lock);
  for (auto& list : points) {
    if (list.empty()) continue;
    std::vector<int> all(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) all[i] = static_cast<int>(i);
    int group = list.front()->get_default_group(static_group);
    if (group >= 0) encode_ranges(list, all, group, list.front()->get_default_var(group), response);
    for (auto* p : list) {
      // The first point with a frozen group sets group and variation for the whole list, and the
      // break keeps the list from being encoded again for each further point.
      int frozen = p->get_default_group(frozen_static_group);
      if (frozen < 0) continue;
      encode_ranges(list, all, frozen, p->get_default_var(frozen), response);
      break;
    }
  }
}

// For a class read, variation 2 of group 60 means class 1, and so on up to 4. When unsolicited is
// true the header is ignored, and the test is the same as in new_event, so a change to one needs
// the other.
bool outstation::read_encode_events(std::list<event>& events, object::header& header, response_objects& response,
                                    bool unsolicited) {
  zlb::os::mutex_guard guard(lock);
  int wanted = 0;
  if (!unsolicited) {
    if (header.group != 60 || header.variation < 2 || header.variation > 4) return false;
    wanted = header.variation - 1;
  }
  bool wrote = false;
  for (auto& e : events) {
    bool take = unsolicited ? e.point->get_unsolicit_enabled() ||
                                  (e.event_class >= 1 && e.event_class <= 3 && class_unsolicited[e.event_class - 1])
                            : e.event_class == wanted;
    if (!take) continue;
    // Each event has a block of its own, so events of different groups stay in the order of the
    // list.
    object_block one;
    one.group = static_cast<std::uint8_t>(e.point->get_default_group(event_group));
    one.variation = static_cast<std::uint8_t>(e.point->get_default_var(one.group));
    one.form = object_block::indexed;
    int index = e.point->get_index();
    one.prefix_size = index <= 255 ? 1 : 2;
    Bytes object;
    append_index(object, static_cast<std::uint32_t>(index), one.prefix_size);
    if (!e.point->encode(object, one.group, one.variation, e)) continue;
    one.add(std::move(object), e.serial);
    response.push_back(std::move(one));
    wrote = true;
  }
  return wrote;
}

bool outstation::write_decoder(object::header& header, Bytes& request) {
  if (header.group == 50 && header.variation == 1) {
    std::uint64_t t = removeUINT48(request);
    // Milliseconds from the master become whole seconds plus the offset, and the remainder is set
    // as microseconds: 1500 with offset 0 gives 1 s and 500000 us.
    std::int64_t seconds = static_cast<std::int64_t>(t / 1000) + 60LL * timezone_offset;
    // The clock counts nanoseconds in 64 bits: a time past that is refused.
    if (seconds < 0 || seconds > MAX_CLOCK_SECONDS) return false;
    timeval set{};
    set.tv_sec = static_cast<time_t>(seconds);
    set.tv_usec = static_cast<suseconds_t>((t % 1000) * 1000);
    return zt::platform::set_time_of_day(set) == 0;
  }
  if (header.group == 51 && header.variation == 1) {
    cto = removeUINT48(request);
    return true;
  }
  return false;
}

// Collects the target indexes, decodes all the command blocks, then runs them in order through the
// callback. A range or count past the binary outputs is refused before anything is decoded.
bool outstation::crob_parser(object::header& header, bool select_only, Bytes& request, Bytes& response) {
  (void)response;
  if (!crob_callback) return false;
  int n = static_cast<int>(points[binary_output].size());
  std::vector<std::uint32_t> indexes;
  switch (header.mode) {
    case object::range:
      if (header.start > header.stop) return false;
      // The 64-bit counter lets the loop get past a stop of 0xFFFFFFFF, where a 32-bit one would
      // wrap. The check against n also ends a huge range early.
      for (std::uint64_t i = header.start; i <= header.stop; ++i) {
        if (i >= static_cast<std::uint64_t>(n)) return false;
        indexes.push_back(static_cast<std::uint32_t>(i));
      }
      break;
    case object::count_no_index:
      if (header.count > static_cast<std::uint32_t>(n)) return false;
      for (std::uint32_t i = 0; i < header.count; ++i) indexes.push_back(i);
      break;
    case object::count_with_index:
      if (header.prefix_size != 1 && header.prefix_size != 2 && header.prefix_size != 4) return false;
      break;
    default:
      return false;
  }
  // Every block is decoded before any runs, so a request cut short runs
  // nothing.
  std::vector<std::pair<std::uint32_t, crob_parameters>> commands;
  std::uint32_t total = header.mode == object::count_with_index ? header.count
                                                                : static_cast<std::uint32_t>(indexes.size());
  // A bad index is only noted at first, so the remaining blocks are still consumed and the request
  // is left after this header's data.
  bool in_range = true;
  for (std::uint32_t k = 0; k < total; ++k) {
    std::uint32_t index = header.mode == object::count_with_index ? remove_index(request, header.prefix_size)
                                                                  : indexes[k];
    if (index >= static_cast<std::uint32_t>(n)) in_range = false;
    crob_parameters parameters;
    parameters.decode(request);
    commands.emplace_back(index, parameters);
  }
  if (!in_range) return false;
  // The first refusal by the callback ends the run, so later commands never reach it.
  for (auto& [index, parameters] : commands)
    if (!(*crob_callback)(select_only, static_cast<int>(index), parameters)) return false;
  return true;
}

void outstation::freeze(bool clear) {
  zlb::os::mutex_guard guard(lock);
  for (auto& list : points)
    for (auto* p : list) p->freeze(clear);
  // Kept in seconds, while get_time_stamp gives milliseconds.
  last_freeze = static_cast<std::int64_t>(get_time_stamp() / 1000);
}

// A group 60 header sets the class for the point headers after it, until the next one. Class 1,
// group 1, group 30, class 2, group 20 puts both kinds of input in class 1 and the counters in
// class 2. Assignments made before a false return stay in place.
bool outstation::handle_class_assignment(Bytes& request) {
  zlb::os::mutex_guard guard(lock);
  object::header header;
  header.decode(request);
  if (header.mode == object::invalid || header.group != 60) return false;
  int event_class = assigned_class(header.variation);
  if (event_class < 0) return false;
  while (!request.empty()) {
    header.decode(request);
    if (header.mode == object::invalid) return false;
    if (header.group == 60) {
      event_class = assigned_class(header.variation);
      if (event_class < 0) return false;
      continue;
    }
    auto* list = list_of_group(header.group);
    if (!list) {
      strip_index_headers(header, request);
      continue;
    }
    // select gets no missing counter here, so indexes past the list are skipped without a sign in
    // the result.
    for (int i : select(header, request, static_cast<int>(list->size()))) (*list)[i]->assign_class(event_class);
  }
  return true;
}

// Group 60 switches whole classes and other known groups switch single points. The two settings
// are independent: new_event needs only one of them, so disabling a point does not silence it
// while its class is on.
void outstation::handle_unsolicited_control(object::header& header, Bytes& request, bool enable) {
  zlb::os::mutex_guard guard(lock);
  if (header.group == 60) {
    // Variation 2 is class 1 and uses entry 0. Other variations outside 2 to 4 change nothing.
    if (header.variation >= 2 && header.variation <= 4) class_unsolicited[header.variation - 2] = enable;
    return;
  }
  auto* list = list_of_group(header.group);
  if (!list) {
    strip_index_headers(header, request);
    return;
  }
  for (int i : select(header, request, static_cast<int>(list->size()))) (*list)[i]->set_unsolicit_enabled(enable);
}

}  // namespace zlb::dnp3
