// The telnet stream filter: bytes in, data and answers out, with sequences
// split over several reads.
#include "zlb/tcpip/telnet-protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The same names are macros in the system's telnet and terminal headers, so those headers cannot
// be included above this line: a macro would turn the declaration into 255 = 255.
constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241,
                        AYT = 246, GA = 249, ECHO = 1, SGA = 3, NAWS = 31, LINEMODE = 34, TTYPE = 24;

// Data and replies add up over all reads of a run, while answered is overwritten by each read.
struct result {
  std::string data;
  std::string replies;
  bool answered;  // of the last read
};

// Feeds the reads one after the other through one filter.
result feed(zlb::tcpip::telnet_protocol& p, std::vector<bytes> reads) {
  result r{{}, {}, false};
  for (bytes& b : reads) {
    // The filter works in place: the first kept bytes of b are the data afterwards and the rest of
    // b is stale. It appends to r.replies, which is why one string can serve all reads. The reads
    // came in by value, so a caller's buffers stay as they were.
    int kept = p.filter(b.data(), static_cast<int>(b.size()), r.replies);
    r.data.append(reinterpret_cast<char*>(b.data()), static_cast<std::size_t>(kept));
    r.answered = p.answered();
  }
  return r;
}

// Built from the iterator range, not from a C string, so NUL bytes count in the comparisons.
std::string str(bytes b) { return std::string(b.begin(), b.end()); }

// One run of the filter: data and replies are expected over all reads together, echo is the state
// after the last one.
struct filter_case {
  const char* shows;
  std::vector<bytes> reads;
  bytes data;
  bytes replies;
  // True once the last read completed a command, even one that brings no reply: the window-size
  // report expects true with empty replies, a lone IAC IAC expects false.
  bool answered;
  bool echo;
};

class TelnetFilter : public ::testing::TestWithParam<filter_case> {};

// Each case gets a new filter, so state carries over only between the reads of that case.
TEST_P(TelnetFilter, TakesCommandsOutAndAnswers) {
  const filter_case& c = GetParam();
  zlb::tcpip::telnet_protocol p;
  result r = feed(p, c.reads);
  EXPECT_EQ(r.data, str(c.data));
  EXPECT_EQ(r.replies, str(c.replies));
  EXPECT_EQ(r.answered, c.answered);
  EXPECT_EQ(p.echo(), c.echo);
}

// Rows with several reads test what the filter remembers. DO ECHO twice gives one WILL ECHO, but
// with DONT ECHO in between all three commands are answered, nine reply bytes in all.
const filter_case filter_cases[] = {
    {"plain text passes unchanged and answers nothing",
     {{'l', 's', ' ', '-', 'l'}},
     {'l', 's', ' ', '-', 'l'},
     {},
     false,
     false},
    // The option table.
    {"WILL ECHO is refused with DONT ECHO", {{IAC, WILL, ECHO}}, {}, {IAC, DONT, ECHO}, true, false},
    {"WILL LINEMODE is refused with DONT LINEMODE", {{IAC, WILL, LINEMODE}}, {}, {IAC, DONT, LINEMODE}, true, false},
    {"WONT ECHO brings WILL ECHO", {{IAC, WONT, ECHO}}, {}, {IAC, WILL, ECHO}, true, true},
    {"DO ECHO is confirmed once", {{IAC, DO, ECHO, IAC, DO, ECHO}}, {}, {IAC, WILL, ECHO}, true, true},
    {"WONT ECHO then DO ECHO gets exactly one WILL ECHO",
     {{IAC, WONT, ECHO}, {IAC, DO, ECHO}},
     {},
     {IAC, WILL, ECHO},
     true,
     true},
    {"DONT ECHO clears the echo, so DO ECHO is answered again",
     {{IAC, DO, ECHO}, {IAC, DONT, ECHO}, {IAC, DO, ECHO}},
     {},
     {IAC, WILL, ECHO, IAC, WILL, ECHO, IAC, WILL, ECHO},
     true,
     true},
    {"DONT ECHO alone leaves echo off", {{IAC, DONT, ECHO}}, {}, {IAC, WILL, ECHO}, true, false},
    {"DO LINEMODE is answered with DONT", {{IAC, DO, LINEMODE}}, {}, {IAC, DONT, LINEMODE}, true, false},
    {"other options are taken out silently",
     {{IAC, DO, SGA, IAC, WILL, TTYPE, IAC, WILL, NAWS, IAC, WONT, LINEMODE, IAC, DONT, SGA}},
     {},
     {},
     true,
     false},
    // Subnegotiations.
    {"a window-size report goes whole, unanswered", {{IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE}}, {}, {}, true, false},
    {"IAC IAC inside a subnegotiation is a parameter byte, not its end",
     {{IAC, SB, NAWS, 0, IAC, IAC, SE, 24, IAC, SE, 'x'}},
     {'x'},
     {},
     true,
     false},
    {"a command inside a subnegotiation ends it and is handled",
     {{IAC, SB, TTYPE, 0, 'v', 't', IAC, WILL, ECHO, 'x'}},
     {'x'},
     {IAC, DONT, ECHO},
     true,
     false},
    {"an option byte of 255 after SB is the option", {{IAC, SB, IAC, 1, IAC, SE, 'y'}}, {'y'}, {}, true, false},
    // Two-byte commands and escaped 255.
    {"NOP takes two bytes: the letter after it stays", {{IAC, NOP, 'a', 'b'}}, {'a', 'b'}, {}, true, false},
    {"AYT and GA are two-byte commands", {{'a', IAC, AYT, 'b', IAC, GA, 'c'}}, {'a', 'b', 'c'}, {}, true, false},
    {"IAC IAC is one data byte 255 and no command", {{'a', IAC, IAC, 'b'}}, {'a', IAC, 'b'}, {}, false, false},
    {"IAC IAC before an option keeps both apart", {{IAC, IAC, IAC, WILL, ECHO}}, {IAC}, {IAC, DONT, ECHO}, true, false},
    {"a byte after IAC that is no command goes with it", {{'a', IAC, 'b', 'c'}}, {'a', 'c'}, {}, true, false},
    // Sequences split between reads.
    {"an option split after IAC is completed by the next read",
     {{'a', IAC}, {WILL, ECHO, 'b'}},
     {'a', 'b'},
     {IAC, DONT, ECHO},
     true,
     false},
    {"an option split before its option byte", {{IAC, DO}, {ECHO}}, {}, {IAC, WILL, ECHO}, true, true},
    {"a read that only starts a sequence has answered nothing",
     {{IAC, WILL, ECHO}, {'a', IAC, SB}},
     {'a'},
     {IAC, DONT, ECHO},
     false,
     false},
    {"a subnegotiation split over three reads",
     {{IAC, SB, NAWS, 0}, {80, 0, 24, IAC}, {SE, 'z'}},
     {'z'},
     {},
     true,
     false},
    {"IAC IAC split between reads", {{'a', IAC}, {IAC, 'b'}}, {'a', IAC, 'b'}, {}, false, false},
    // Line ends.
    {"CR LF and CR NUL become CR; a lone LF stays",
     {{'a', '\r', '\n', 'b', '\r', 0, 'c', '\n'}},
     {'a', '\r', 'b', '\r', 'c', '\n'},
     {},
     false,
     false},
    {"the LF after a CR of the previous read goes", {{'a', '\r'}, {'\n', 'b'}}, {'a', '\r', 'b'}, {}, false, false},
    {"CR CR LF keeps two CRs", {{'\r', '\r', '\n'}}, {'\r', '\r'}, {}, false, false},
    {"a NUL that follows no CR stays", {{0, 'a'}}, {0, 'a'}, {}, false, false},
};

// Each row becomes a test numbered by its position from 0, so a row put in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Cases, TelnetFilter, ::testing::ValuesIn(filter_cases));

// The offer is raw bytes without a terminator, hence the explicit length of 6; bytes beyond that
// would go unnoticed here.
TEST(TelnetFilterOffer, IsDontEchoWillEcho) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zlb::tcpip::telnet_protocol::offer), 6),
            str({IAC, DONT, ECHO, IAC, WILL, ECHO}));
}

// Whatever a client sends, the filter keeps no more data than it was given
// and never reads beyond it: a long run of random bytes through reads of
// every size up to 7.
TEST(TelnetFilterStream, RandomBytesInAnyCutsGiveTheSameResult) {
  // A fixed seed makes every run use the same 4000 bytes, so a failure can be repeated.
  unsigned seed = 12345;
  bytes all(4000);
  for (auto& b : all) {
    // Unsigned arithmetic wraps modulo 2^32 by definition; a signed seed would overflow.
    seed = seed * 1103515245u + 12345u;
    // Plenty of command, option and line-end bytes, so that every state
    // and every answer is met.
    static const unsigned char alphabet[] = {IAC, IAC,  IAC,  WILL,     WONT, DO,   DONT, SB,  SE,
                                             NOP, ECHO, ECHO, LINEMODE, '\r', '\n', 0,    'a', 'b'};
    // The upper half is used because the low bits of such a generator repeat after short periods.
    // The first seed becomes 3554416254, whose upper half 54236 modulo 18 is 2, so the run starts
    // with IAC.
    b = alphabet[(seed >> 16) % sizeof alphabet];
  }
  // The reference result: all 4000 bytes in a single read. feed works on a copy, so all is still
  // unfiltered for the cuts below.
  zlb::tcpip::telnet_protocol whole;
  result one = feed(whole, {all});
  // A cut of 1 ends a read after every byte, so each sequence is split at each possible place.
  for (std::size_t cut = 1; cut <= 7; ++cut) {
    std::vector<bytes> reads;
    // The last read may be shorter: with a cut of 7 it starts at 3997 and min ends it at 4000.
    for (std::size_t i = 0; i < all.size(); i += cut)
      reads.emplace_back(all.begin() + static_cast<long>(i),
                         all.begin() + static_cast<long>(std::min(i + cut, all.size())));
    zlb::tcpip::telnet_protocol cut_up;
    result r = feed(cut_up, reads);
    // Only data and replies are compared; answered speaks of the last read alone and so may differ
    // with the cut.
    EXPECT_EQ(r.data, one.data) << "reads of " << cut;
    EXPECT_EQ(r.replies, one.replies) << "reads of " << cut;
  }
  // Two empty results would also be equal, so these two checks make sure that bytes were taken out
  // and answers given.
  EXPECT_LT(one.data.size(), all.size());
  EXPECT_FALSE(one.replies.empty());
}

}  // namespace
