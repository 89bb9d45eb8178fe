// The telnet headers after the system's terminal and telnet headers, which
// make macros of names such as ECHO and IAC, and after the console's.
#include <arpa/telnet.h>
#include <termios.h>

#include "zlb/command/console.h"
#include "zlb/tcpip/telnet-protocol.h"
#include "zlb/tcpip/telnet-server.h"
#include "zlb/tcpip/telnet-session.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TelnetIncludes, TheOfferStillReadsIacDontEchoIacWillEcho) {
  const unsigned char expected[] = {IAC, DONT, TELOPT_ECHO, IAC, WILL, TELOPT_ECHO};
  EXPECT_EQ(0, std::memcmp(zlb::tcpip::telnet_protocol::offer, expected, sizeof expected));
}
