// The telnet stream of a shell session (RFC 854): commands are taken out of
// the received bytes and the few options the session negotiates are answered;
// what remains is the user's typing.
#pragma once

#include <string>

namespace zlb::tcpip {

namespace telnet {

// Command bytes. The names carry a prefix: <termios.h> and <arpa/telnet.h>
// make macros of the bare ones (ECHO, IAC, ...), whatever the include order.
enum commands : unsigned char {
  cmd_se = 240,
  cmd_nop = 241,
  cmd_sb = 250,
  cmd_will = 251,
  cmd_wont = 252,
  cmd_do = 253,
  cmd_dont = 254,
  cmd_iac = 255,
};

// Options.
enum option_codes : unsigned char {
  opt_echo = 1,
  opt_linemode = 34,
};

}  // namespace telnet

class telnet_protocol {
 public:
  // What the session sends first: IAC DONT ECHO, IAC WILL ECHO.
  static constexpr unsigned char offer[6] = {telnet::cmd_iac, telnet::cmd_dont, telnet::opt_echo,
                                             telnet::cmd_iac, telnet::cmd_will, telnet::opt_echo};

  // Takes the commands out of data[0, n) in place and returns the count of
  // data bytes left at its front. IAC IAC stands for one data byte 255; CR LF
  // and CR NUL become CR. Answers are appended to replies. A sequence cut off
  // by the end of the bytes is completed by the next call.
  int filter(unsigned char* data, int n, std::string& replies);

  // Whether the last filter call completed a command sequence.
  bool answered() const { return answered_; }
  // Whether the session has said it will echo and the client has not
  // refused it since.
  bool echo() const { return echo_; }

 private:
  enum states {
    data_state,
    iac_state,     // after IAC
    option_state,  // after IAC and WILL, WONT, DO or DONT
    sb_option,     // after IAC SB
    sb_data,       // inside a subnegotiation
    sb_iac,        // after IAC inside a subnegotiation
  };

  // The byte after an IAC (also one that cuts a subnegotiation short).
  void command(unsigned char c);
  void negotiate(unsigned char verb, unsigned char option, std::string& replies);

  states state_ = data_state;
  unsigned char verb_ = 0;
  bool cr_ = false;  // the last data byte was CR
  bool answered_ = false;
  bool echo_ = false;
};

}  // namespace zlb::tcpip
