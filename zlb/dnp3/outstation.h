// The DNP3 device as masters see it: its channels (one per master
// association) and datalinks (one per connection), the points by kind, the
// owner's callbacks, the time base and the request handlers over the points.
//
// Threads: events are raised from any thread; receive, tick and the
// connection calls run on the owner's protocol thread. Everything that
// touches the channels' events or states runs under `lock` (recursive).
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "zlb/callbacks/functor.h"
#include "zlb/dnp3/application.h"
#include "zlb/dnp3/bytes.h"
#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/lpdu.h"
#include "zlb/dnp3/object-header.h"
#include "zlb/dnp3/outstation-channel.h"
#include "zlb/dnp3/points.h"
#include "zlb/dnp3/response-objects.h"
#include "zlb/os/mutex.h"

namespace zlb::dnp3 {

// Removes a mode-4 header's index prefixes; nothing for other modes.
void strip_index_headers(object::header& header, Bytes& request);

class outstation {
 public:
  using crob_functor = zlb::callbacks::functor_3_w_ret<bool, int, crob_parameters&, bool>;
  using connection_functor = zlb::callbacks::functor_2<int, bool>;
  // Asked before a master sets the clock (write) or runs an output command
  // (select, operate): false refuses it as a refused command.
  using permit_functor = zlb::callbacks::functor_2_w_ret<association const&, application::function_codes, bool>;

  outstation();
  virtual ~outstation();
  outstation(outstation const&) = delete;
  outstation& operator=(outstation const&) = delete;

  void init_channels(int events_per_channel, int channel_count, int datalink_count,
                     zlb::callbacks::functor_2<int, Lpdu const&>& transmit, connection_functor& request_connection);
  void setup_channel(int channel, int ticks_per_second, int confirm_timeout_ms, int retries);
  void setup_datalink(int datalink, std::uint16_t local_address, std::uint16_t remote_address, int ticks_per_second,
                      int keepalive_ms, bool unused);
  void set_persistent_channel(int channel, int datalink, std::string& id, std::uint16_t master_address);
  int register_point(dnp_point& point);
  void set_crob_callback(crob_functor& callback) { crob_callback = &callback; }
  void set_permit_callback(permit_functor& callback) { permit_callback = &callback; }
  void set_timezone_offset(int minutes) { timezone_offset = minutes; }
  void set_unsolicited_default_state(bool on);

  void new_connection(int datalink, bool keepalive, int channel);
  void end_connection(int datalink);
  bool check_datalink(int datalink);
  // Codec errors of a malformed request are thrown on to the caller, with
  // the lock released and the channel's state as it was.
  void receive(int datalink, Bytes& input, std::string& id);
  void tick();
  outstation_channel* get_channel(int channel);

  void new_event(event& e);
  std::uint64_t get_time_stamp();
  std::uint16_t elapsed_since_cto(std::uint64_t time);
  std::int64_t get_last_freeze() const { return last_freeze; }
  void request_connection(int channel, bool data_arrived);
  bool permitted(association const& master, application::function_codes function);

  // Request handlers. The read encoders add the objects of one header to
  // the response, whole (the channel cuts it into fragments); true when
  // events were among them. `extra_iin` collects indications for the
  // response.
  bool read_encoder(std::list<event>& events, object::header& header, Bytes& request, response_objects& response,
                    std::uint16_t* extra_iin = nullptr);
  bool read_event_encoder(std::list<event>& events, object::header& header, Bytes& request,
                          response_objects& response);
  void read_encode_all(response_objects& response);
  bool read_encode_events(std::list<event>& events, object::header& header, response_objects& response,
                          bool unsolicited);
  bool write_decoder(object::header& header, Bytes& request);
  bool crob_parser(object::header& header, bool select_only, Bytes& request, Bytes& response);
  void freeze(bool clear);
  bool handle_class_assignment(Bytes& request);
  void handle_unsolicited_control(object::header& header, Bytes& request, bool enable);

  std::vector<std::unique_ptr<outstation_channel>> channels;
  std::vector<std::unique_ptr<datalink>> datalinks;
  std::array<std::vector<dnp_point*>, POINT_TYPE_COUNT> points;
  zlb::os::mutex lock;
  bool class_unsolicited[3] = {false, false, false};
  int timezone_offset = 0;
  crob_functor* crob_callback = nullptr;
  connection_functor* connection_callback = nullptr;
  std::uint64_t cto = 0;
  std::int64_t last_freeze = 0;
  permit_functor* permit_callback = nullptr;

 private:
  // The point list of a group of the group table, or null.
  std::vector<dnp_point*>* list_of_group(int group);
  // The indexes a header selects in a list of n points; mode-4 prefixes are
  // read from the request. Indexes past the list are counted in `missing`.
  std::vector<int> select(object::header& header, Bytes& request, int n, int* missing = nullptr);
  // Static objects of the listed points under range headers, one per run of
  // consecutive indexes whose points encode the variation.
  void encode_ranges(std::vector<dnp_point*>& list, std::vector<int> const& indexes, int group, int variation,
                     response_objects& response);
};

}  // namespace zlb::dnp3
