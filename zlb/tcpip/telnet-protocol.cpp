// Taking telnet commands out of a session's input, one byte at a time so that
// a sequence may be split over any number of reads.
#include "zlb/tcpip/telnet-protocol.h"

namespace zlb::tcpip {

using namespace telnet;

namespace {

void reply(std::string& replies, unsigned char verb, unsigned char option) {
  replies += static_cast<char>(cmd_iac);
  replies += static_cast<char>(verb);
  replies += static_cast<char>(option);
}

}  // namespace

int telnet_protocol::filter(unsigned char* data, int n, std::string& replies) {
  answered_ = false;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = data[i];
    switch (state_) {
      case data_state:
        if (c == cmd_iac) {
          state_ = iac_state;
          break;
        }
        // NVT line ends: CR LF and CR NUL both mean CR.
        if (cr_ && (c == '\n' || c == '\0')) {
          cr_ = false;
          break;
        }
        cr_ = c == '\r';
        data[kept++] = c;
        break;
      case iac_state:
        if (c == cmd_iac) {
          // An escaped data byte 255.
          state_ = data_state;
          cr_ = false;
          data[kept++] = c;
          break;
        }
        command(c);
        break;
      case option_state:
        negotiate(verb_, c, replies);
        state_ = data_state;
        answered_ = true;
        break;
      case sb_option:
        state_ = sb_data;
        break;
      case sb_data:
        if (c == cmd_iac) state_ = sb_iac;
        break;
      case sb_iac:
        if (c == cmd_iac) {
          state_ = sb_data;  // 255 inside the parameters
        } else if (c == cmd_se) {
          state_ = data_state;
          answered_ = true;
        } else {
          // A command inside a subnegotiation ends it; the command counts.
          command(c);
        }
        break;
    }
  }
  return kept;
}

void telnet_protocol::command(unsigned char c) {
  switch (c) {
    case cmd_will:
    case cmd_wont:
    case cmd_do:
    case cmd_dont:
      verb_ = c;
      state_ = option_state;
      break;
    case cmd_sb:
      state_ = sb_option;
      break;
    default:
      // A two-byte command (NOP, GA, AYT, a stray SE, ...) or a byte that is
      // no command at all: only these two bytes go.
      state_ = data_state;
      answered_ = true;
      break;
  }
}

void telnet_protocol::negotiate(unsigned char verb, unsigned char option, std::string& replies) {
  switch (verb) {
    case cmd_will:
      if (option == opt_echo || option == opt_linemode) reply(replies, cmd_dont, option);
      break;
    case cmd_wont:
      if (option == opt_echo) {
        reply(replies, cmd_will, opt_echo);
        echo_ = true;
      }
      break;
    case cmd_do:
      if (option == opt_echo && !echo_) {
        reply(replies, cmd_will, opt_echo);
        echo_ = true;
      } else if (option == opt_linemode) {
        reply(replies, cmd_dont, opt_linemode);
      }
      break;
    case cmd_dont:
      if (option == opt_echo) {
        echo_ = false;
        reply(replies, cmd_will, opt_echo);
      }
      break;
    default:
      break;
  }
}

}  // namespace zlb::tcpip
