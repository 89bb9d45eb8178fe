// Writes a capture of one DNP3 conversation over TCP port 20000, every frame
// made by this stack: the master's frames built with Lpdu, the outstation's
// answers produced by its datalink and its responses cut by the transport
// layer (one of them over three frames, two frames sharing a TCP segment).
// The system tests read it with tshark.
//   dnp3-pcap-writer OUTPUT.pcap
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zlb/dnp3/application.h"
#include "zlb/dnp3/datalink.h"
#include "zlb/dnp3/object-header.h"
#include "zlb/dnp3/pcap-capture.h"
#include "zlb/dnp3/transport.h"

namespace dnp3 = zlb::dnp3;
using dnp3::testing::bytes;
using dnp3::testing::capture;
using dnp3::testing::side;

namespace {

constexpr std::uint32_t MASTER_IP = 0x0A000002, OUTSTATION_IP = 0x0A000001;
constexpr std::uint16_t MASTER_PORT = 40000, OUTSTATION_PORT = 20000;
constexpr std::uint16_t MASTER = 1024, OUTSTATION = 1;


// The outstation: a datalink whose frames are gathered, and its transport.
struct outstation {
  outstation() : link(&callback, 0) {
    link.setup(OUTSTATION, MASTER, 10, 0, false);
    link.reset(false);
    transport.set_datalink(link);
  }
  void sent(int, dnp3::Lpdu const& frame) { frames.emplace_back(frame.getBytes().begin(), frame.getBytes().end()); }

  std::vector<bytes> frames;
  dnp3::datalink::transmit_functor callback = zlb::callbacks::make(&callback, *this, &outstation::sent);
  dnp3::datalink link;
  dnp3::transport::function transport;
};

bytes master_frame(std::uint8_t fcb, std::uint8_t fcv, std::uint8_t function, dnp3::Bytes const& data = {}) {
  dnp3::Lpdu frame;
  frame.build(1, 1, fcb, fcv, function, OUTSTATION, MASTER, data);
  return bytes(frame.getBytes().begin(), frame.getBytes().end());
}

// A request in one segment: transport header, application header, objects.
dnp3::Bytes request(std::uint8_t sequence, dnp3::application::function_codes function, dnp3::Bytes const& objects) {
  dnp3::Bytes out;
  dnp3::transport::header(true, true, sequence).encode(out);
  dnp3::Bytes app;
  dnp3::application::header(true, true, false, false, sequence, function, 0).encode(app);
  dnp3::appendBytes(out, app);
  dnp3::appendBytes(out, objects);
  return out;
}

// Binary inputs with flags, indexes 0 to points - 1, all on line.
dnp3::Bytes binary_inputs(std::uint8_t sequence, int points, bool confirm, bool unsolicited) {
  using dnp3::application::function_codes;
  dnp3::Bytes out;
  dnp3::application::header(true, true, confirm, unsolicited, sequence,
                            unsolicited ? function_codes::unsolicited_response : function_codes::response, 0x0080)
      .encode(out);
  dnp3::object::encode_header_range(out, 1, 2, 0, points - 1);
  for (int i = 0; i < points; ++i) dnp3::appendUINT8(out, 0x01);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.pcap\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  capture pcap(out);
  side master{MASTER_IP, MASTER_PORT, 1000}, station{OUTSTATION_IP, OUTSTATION_PORT, 5000};
  pcap.segment(master, station, 0x02, {});
  pcap.segment(station, master, 0x12, {});
  pcap.segment(master, station, 0x10, {});

  outstation os;
  std::string id = dnp3::generate_tcp_id(MASTER_IP);
  // The master's frame goes out, the outstation takes it and its answers go
  // back, each frame in a segment of its own unless `joined`.
  auto exchange = [&](bytes const& frame, bool joined = false) {
    pcap.segment(master, station, 0x18, frame);
    dnp3::Bytes input(frame.begin(), frame.end());
    while (!input.empty()) {
      dnp3::Lpdu::UserData& user = os.link.receive(input, id);
      std::uint16_t from;
      if (user.data.empty() || !os.transport.receive(from, user)) continue;
      using dnp3::application::function_codes;
      auto function = dnp3::application::get_function_code(os.transport.fragment);
      auto sequence = dnp3::application::get_sequence_number(os.transport.fragment);
      if (function == function_codes::read) {
        // Class 0 gets 600 points (three frames), a read of group 1 five.
        bool class0 = os.transport.fragment.size() > 2 && os.transport.fragment[2] == 60;
        dnp3::Bytes response = binary_inputs(sequence, class0 ? 600 : 5, false, false);
        os.transport.transmit(from, response);
      }
    }
    if (joined) {
      bytes all;
      for (auto const& f : os.frames) all.insert(all.end(), f.begin(), f.end());
      if (!all.empty()) pcap.segment(station, master, 0x18, all);
    } else {
      for (auto const& f : os.frames) pcap.segment(station, master, 0x18, f);
    }
    os.frames.clear();
  };

  using dnp3::application::function_codes;
  exchange(master_frame(0, 0, 0));  // RESET LINK STATES -> ACK
  exchange(master_frame(0, 0, 9));  // REQUEST LINK STATUS -> LINK STATUS
  dnp3::Bytes class0;
  dnp3::object::encode_header_all_objects(class0, 60, 1);
  // Confirmed user data: an ACK, then the 611-byte response in three frames.
  exchange(master_frame(1, 1, 3, request(1, function_codes::read, class0)));
  dnp3::Bytes group1;
  dnp3::object::encode_header_range(group1, 1, 0, 0, 4);
  // Unconfirmed: the response's one frame alone.
  exchange(master_frame(0, 0, 4, request(2, function_codes::read, group1)));
  // A second 600-point read, confirmed (ACK and three frames in one segment).
  exchange(master_frame(0, 1, 3, request(3, function_codes::read, class0)), true);
  // An unsolicited response and the master's confirm of it.
  dnp3::Bytes unsolicited = binary_inputs(0, 2, true, true);
  os.transport.transmit(MASTER, unsolicited);
  for (auto const& f : os.frames) pcap.segment(station, master, 0x18, f);
  os.frames.clear();
  dnp3::Bytes confirm;
  dnp3::transport::header(true, true, 4).encode(confirm);
  dnp3::Bytes confirm_header;
  dnp3::application::header(true, true, false, true, 0, function_codes::confirm, 0).encode(confirm_header);
  dnp3::appendBytes(confirm, confirm_header);
  exchange(master_frame(0, 0, 4, confirm));

  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
