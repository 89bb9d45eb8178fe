// An outstation on a bench for the stack's tests, fuzz target, benchmark and
// capture writer: points over plain values, a master that sends request
// fragments as link frames through a datalink, and the outstation's frames
// and response fragments as they left it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zlb/dnp3/lpdu.h"
#include "zlb/dnp3/outstation.h"
#include "zlb/dnp3/transport.h"

namespace zlb::dnp3::testing {

inline constexpr std::uint16_t OUTSTATION_ADDRESS = 1;
inline constexpr std::uint16_t MASTER_ADDRESS = 1024;

// A point of any kind whose application value is `value`.
template <class Base>
struct value_point : Base {
  template <class... A>
  explicit value_point(outstation& o, int initial = 0, A... more) : Base(o, more...), value(initial) {}
  int get() override { return value.load(); }
  std::atomic<int> value;
};

using binary_input = value_point<binary_input_point_base>;
using analog_input = value_point<analog_input_point_base>;
using binary_output = value_point<binary_output_point_base>;
using analog_output = value_point<analog_output_point_base>;

struct counter : counter_point_base {
  counter(outstation& o, int initial, bool freezable) : counter_point_base(o, freezable), value(initial) {}
  int get() override { return value.load(); }
  void clear() override { value = 0; }
  std::atomic<int> value;
};

// One frame on the wire, as a capture keeps it.
struct wire_frame {
  int datalink;
  bool from_master;
  Bytes bytes;
};

class bench {
 public:
  bench(int events = 100, int channels = 4, int datalinks = 5, int ticks_per_second = 10, int confirm_timeout_ms = 5000,
        int retries = 3) {
    os.init_channels(events, channels, datalinks, transmit_, connection_);
    for (int i = 0; i < channels; ++i) os.setup_channel(i, ticks_per_second, confirm_timeout_ms, retries);
    for (int i = 0; i < datalinks; ++i) {
      os.setup_datalink(i, OUTSTATION_ADDRESS, MASTER_ADDRESS, ticks_per_second, 0, false);
      os.new_connection(i, false, -1);
    }
    os.set_crob_callback(crob_);
  }

  // A request fragment in one frame (unconfirmed user data) from a master.
  void send(Bytes const& fragment, int datalink = 0, std::string id = "T:10.0.0.2",
            std::uint16_t source = MASTER_ADDRESS, std::uint16_t destination = OUTSTATION_ADDRESS) {
    Bytes input = frame_of(fragment, source, destination);
    send_raw(input, datalink, std::move(id));
  }
  void send_raw(Bytes input, int datalink = 0, std::string id = "T:10.0.0.2") {
    wire.push_back({datalink, true, input});
    os.receive(datalink, input, id);
  }

  static Bytes frame_of(Bytes const& fragment, std::uint16_t source = MASTER_ADDRESS,
                        std::uint16_t destination = OUTSTATION_ADDRESS) {
    Bytes data;
    transport::header(true, true, 0).encode(data);
    appendBytes(data, fragment);
    Lpdu frame;
    frame.build(1, 1, 0, 0, 4, destination, source, data);
    return frame.getBytes();
  }

  // The response fragments the outstation sent on a datalink since the last
  // call, reassembled from its frames.
  std::vector<Bytes> responses(int datalink = 0) {
    std::vector<Bytes> out;
    Bytes fragment;
    for (std::size_t i = taken_[datalink]; i < wire.size(); ++i) {
      if (wire[i].from_master || wire[i].datalink != datalink) continue;
      Bytes in = wire[i].bytes;
      Lpdu frame;
      if (!frame.buildFromBytes(in)) continue;
      Lpdu::UserData user;
      frame.getUserData(user);
      if (user.data.empty()) continue;
      transport::header segment(user.data.front());
      user.data.pop_front();
      if (segment.get_first()) fragment.clear();
      appendBytes(fragment, user.data);
      if (segment.get_final()) out.push_back(fragment);
    }
    taken_[datalink] = wire.size();
    return out;
  }

  // Forgets the frames on the wire (for long runs).
  void clear_wire() {
    wire.clear();
    for (auto& t : taken_) t = 0;
  }

  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) os.tick();
  }

  outstation os;
  std::vector<wire_frame> wire;
  std::vector<std::pair<int, bool>> connection_requests;
  // What the output-command callback answers, and what it was asked.
  bool accept_commands = true;
  struct command {
    bool select_only;
    int index;
    crob_parameters parameters;
  };
  std::vector<command> commands;

 private:
  void on_transmit(int datalink, Lpdu const& frame) { wire.push_back({datalink, false, frame.getBytes()}); }
  void on_connection(int channel, bool data_arrived) { connection_requests.emplace_back(channel, data_arrived); }
  bool on_command(bool select_only, int index, crob_parameters& parameters) {
    commands.push_back({select_only, index, parameters});
    return accept_commands;
  }

  zlb::callbacks::functor_2<int, Lpdu const&> transmit_ =
      zlb::callbacks::make(&transmit_, *this, &bench::on_transmit);
  outstation::connection_functor connection_ = zlb::callbacks::make(&connection_, *this, &bench::on_connection);
  outstation::crob_functor crob_ = zlb::callbacks::make(&crob_, *this, &bench::on_command);
  std::size_t taken_[16] = {};
};

}  // namespace zlb::dnp3::testing
