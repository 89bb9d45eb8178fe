// Commands that other parts add to every port's modem emulator: a name as
// it follows "AT" and a handler, offered the command text before the
// emulator's own commands. A handler may answer with text of its own and may
// keep the serial input for itself for a while (the text of an SMS up to its
// terminating character, say).
#pragma once

#include <string>

#include "zlb/callbacks/functor.h"

namespace zlb::serial::modem {

// What a handler returns besides a positive count of characters consumed.
enum custom_results : int {
  custom_not_handled = 0,  // the emulator runs the text as a built-in command
  custom_error = -1,       // ERROR, and nothing more of the line runs
  custom_no_result = -2,   // the line ends without a final result code
  custom_pending = -5,     // the following serial input goes to the handler
};

// The argument of every handler call, valid only during the call.
struct command_context {
  // The port the command came from, NUL-terminated (at most 7 characters).
  char port[8] = {};
  // True only in the call that cancels a pending command.
  bool cancel = false;
  // The command text from the command's name, as the emulator holds it
  // after compaction (upper-cased); not NUL-terminated in general.
  char const* text = nullptr;
  // The characters of text the handler may read: up to the end of the
  // current ";" segment.
  int length = 0;
  // The port's line-end characters, for framing response lines.
  char S3 = '\r';
  char S4 = '\n';
  bool quiet = false;
  bool verbose = true;
  // Empty on entry: what the handler wants written to the device, framing
  // included.
  std::string response;
};

using command_handler = zlb::callbacks::functor_1_w_ret<command_context&, int>;

// One registered command. Matching is case-sensitive against the
// upper-cased line, so names are registered in upper case.
struct custom_command {
  std::string name;
  // The registrant's; it must outlive the emulator's use of it.
  command_handler* handler = nullptr;
};

// Helpers for handlers taking their command apart. AtParseCommand: with
// the name's length, says what follows the name and moves offset past it:
// 0 the text is shorter than the name, 1 execute, 2 set ("=", offset past
// it), 3 read ("?"), 4 test ("=?"). AtParseNumber: a decimal number at text
// into value, offset moved past its digits; false when there is none.
int AtParseCommand(unsigned name_length, char const* text, unsigned text_length, int& offset);
bool AtParseNumber(char const* text, int& value, int& offset);

}  // namespace zlb::serial::modem
