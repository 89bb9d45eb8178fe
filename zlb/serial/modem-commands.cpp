// The modem emulator's commands: a line split at ";" and compacted, each
// command offered to the custom commands first, then the built-in Hayes
// commands, the S-registers and the ampersand commands.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zlb/serial/modem-emulator.h"

namespace zlb::serial::modem {

namespace {

// A command's number has at most this many digits.
constexpr int MAX_DIGITS = 5;
// S0 to S13 can be read and set.
constexpr int REGISTER_LIMIT = 14;

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool operator_character(char c) { return c == '=' || c == '?'; }

// Up to `most` digits from text[at]: the count read, the number in value
// (-1 when there was none).
int read_number(char const* text, int length, int at, int most, int& value) {
  int used = 0;
  value = -1;
  // Digits past `most` are left for the caller: "S0=123456" sets 12345 and the "6" is then parsed
  // as a command of its own. Five digits also keep the value well inside an int.
  while (at + used < length && used < most && digit(text[at + used])) {
    value = (value < 0 ? 0 : value * 10) + (text[at + used] - '0');
    ++used;
  }
  return used;
}

// A segment without its blanks at either end and around "=" and "?"
// outside double quotes (blanks between two of them become one space);
// quoted text stays as it is. Returns the new length.
int compact(char const* in, int length, char* out) {
  // The result is never longer than the input, so out needs length + 1 bytes, the last for the
  // closing zero.
  int n = 0;
  int i = 0;
  bool quoted = false;
  while (i < length && blank(in[i])) ++i;
  while (i < length) {
    char c = in[i];
    if (quoted || c == '"') {
      if (c == '"') quoted = !quoted;
      out[n++] = c;
      ++i;
      continue;
    }
    if (!blank(c)) {
      out[n++] = c;
      ++i;
      continue;
    }
    int j = i;
    while (j < length && blank(in[j])) ++j;
    if (j >= length) break;
    // j is at the next non-blank character. "S0 = 5" becomes "S0=5" and "A  B" keeps both blanks,
    // while "X= ?" keeps one space so that it does not turn into the "X=?" form, which
    // AtParseCommand tells apart.
    bool before = operator_character(in[j]);
    bool after = n > 0 && operator_character(out[n - 1]);
    if (before && after)
      out[n++] = ' ';
    else if (!before && !after)
      while (i < j) out[n++] = in[i++];
    i = j;
  }
  out[n] = 0;
  return n;
}

}  // namespace

// Tells the form of a command by what follows its name; the name itself is not compared, only its
// length. For a two-letter name "AB" gives 1, "AB=5" 2, "AB?" 3 and "AB=?" 4, with offset moved
// past the name and the operator (by 2, 3, 3 and 4). A text shorter than the name gives 0.
int AtParseCommand(unsigned name_length, char const* text, unsigned text_length, int& offset) {
  if (text_length < name_length) {
    offset += static_cast<int>(text_length);
    return 0;
  }
  offset += static_cast<int>(name_length);
  if (text_length == name_length) return 1;
  char c = text[name_length];
  offset += 1;
  if (c == '?') return 3;
  if (c != '=') return 1;
  if (text_length > name_length + 1 && text[name_length + 1] == '?') {
    offset += 1;
    return 4;
  }
  return 2;
}

// The text must end in a zero, as strtoul takes no length. Leading blanks it skips count in offset
// too; when no digits are found, value and offset stay as they were.
bool AtParseNumber(char const* text, int& value, int& offset) {
  if (!text) return false;
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  if (end == text) return false;
  value = static_cast<int>(n);
  offset += static_cast<int>(end - text);
  return true;
}

// Returns 0 when the whole line ran and 1 when it was no AT line or stopped early; commands after
// the stop are not run, but those before it keep their effect. A line without AT gets no response
// from here.
int emulator::parse_line(char const* text, int length, bool respond) {
  int i = 0;
  while (i < length && blank(text[i])) ++i;
  if (length - i < 2 || std::toupper(static_cast<unsigned char>(text[i])) != 'A' ||
      std::toupper(static_cast<unsigned char>(text[i + 1])) != 'T')
    return 1;
  i += 2;
  // Split at every ";", quoted or not.
  for (;;) {
    int end = i;
    while (end < length && text[end] != ';') ++end;
    char segment[line_size];
    // The cut to line_size - 1 leaves room for the zero that compact() adds.
    int n = compact(text + i, std::min(end - i, line_size - 1), segment);
    // The segment has already given its error, or its command reports its own outcome, so the OK
    // below must not follow.
    if (parse_segment(segment, n, respond) != 0) return 1;
    // A bare "AT" is one empty segment, which parses as 0 and so gets its OK.
    if (end >= length) break;
    i = end + 1;
  }
  generate_response(result_ok, respond);
  return 0;
}

int emulator::parse_segment(char* text, int length, bool respond) {
  int at = 0;
  while (at < length) {
    while (at < length && blank(text[at])) ++at;
    if (at >= length) break;
    // A positive result is the number of characters used: in "E0V1" the E command returns 2 and
    // the next round starts at V.
    int result = parse_token(text + at, length - at, respond);
    if (result == custom_error) {
      generate_response(result_error, respond);
      return 1;
    }
    // A result below 1 ends the line without an error response; this is the way out for commands
    // that answer for themselves.
    if (result < 1) return 1;
    // A custom handler may claim more characters than are left; the limit keeps the position
    // inside the segment.
    at += std::min(result, length - at);
  }
  return 0;
}

int emulator::parse_token(char* text, int length, bool respond) {
  // A new command ends the one still pending, so at most one is pending at a time.
  cancel_custom_command();
  int result = parse_custom_command(text, length, respond);
  // Custom commands come first, so one can replace a built-in command by taking its letter.
  if (result != custom_not_handled) return result;
  switch (text[0]) {
    case 'A':
      return answer(respond);
    case 'D':
      return dial(text, length);
    case 'S':
      return register_command(text, length, respond);
    case '&':
      return ampersand_command(text, length);
    default:
      if (upper(text[0])) return letter_command(text, length, respond);
      return custom_error;
  }
}

int emulator::answer(bool respond) {
  switch (settings_.line_state) {
    case line_ringing:
      // The state moves before the message goes out, so anything the message sets off finds the
      // line already answering.
      set_line_state(line_answering);
      send(msg_answer);
      return custom_no_result;
    case line_idle:
      generate_response(result_no_carrier, respond);
      return custom_no_result;
    default:
      return custom_error;
  }
}

int emulator::dial(char const* text, int length) {
  if (settings_.line_state != line_idle) return custom_error;
  // The rest of the segment is the number, so no command can follow D before a ";". "DT 555 12"
  // dials "555 12": the P or T and the outer blanks go, the inner blank stays.
  int from = 1;
  if (from < length && (text[from] == 'P' || text[from] == 'T')) ++from;
  int to = length;
  while (from < to && blank(text[from])) ++from;
  while (to > from && blank(text[to - 1])) --to;
  std::string number(text + from, static_cast<std::size_t>(to - from));
  set_line_state(line_dialling);
  send(msg_dial, 0, 0, number.c_str());
  return custom_no_result;
}

int emulator::letter_command(char const* text, int length, bool respond) {
  char command = text[0];
  int number = -1;
  int used = 1 + read_number(text, length, 1, command == 'I' ? 1 : MAX_DIGITS, number);
  // On, off or a bad number for E, Q and V.
  auto flag = [&](zlb::serial::PersistentVariable<bool>& setting) {
    // A missing number counts as 0: "E" and "E0" switch echo off, "E1" on, and "E2" is refused
    // before the setting changes.
    if (number > 1) return static_cast<int>(custom_error);
    setting.current = number == 1;
    return used;
  };
  switch (command) {
    case 'E':
      return flag(settings_.echo);
    case 'Q':
      return flag(settings_.quiet);
    case 'V':
      return flag(settings_.verbose);
    case 'H':
      // H and H0 just hang up and let the line go on; a higher number also resets the settings, as
      // Z does.
      if (number <= 0) {
        if (settings_.line_state != line_idle) hang_up();
        return used;
      }
      [[fallthrough]];
    case 'Z':
      if (settings_.line_state != line_idle) hang_up();
      settings_.init();
      return used;
    case 'I':
      if (respond) {
        char end[3] = {static_cast<char>(settings_.line_end()), static_cast<char>(settings_.framing()), 0};
        write_line(std::string(end) + "Serial Modem" + end);
      }
      return used;
    // Accepted with their number and ignored, so a line that holds them still runs to its end.
    case 'L':
    case 'M':
    case 'P':
    case 'T':
    case 'X':
      return used;
    case 'O':
      // Only a connected line in command state can go back online. Both branches send their own
      // response, hence no OK afterwards.
      if (settings_.line_state == line_connected && settings_.modem_state == modem_command) {
        set_modem_state(modem_online);
        generate_response(result_connect, respond);
      } else {
        generate_response(result_no_carrier, respond);
      }
      return custom_no_result;
    default:
      // B, C, F, G, J, K, N, R, U, W, Y.
      return custom_error;
  }
}

int emulator::ampersand_command(char const* text, int length) {
  if (length < 2 || !letter(text[1])) return custom_error;
  int number = -1;
  int used = 2 + read_number(text, length, 2, MAX_DIGITS, number);
  switch (text[1]) {
    case 'C':
      // &C and &C0 also raise dcd_level; &C1 leaves the level as it is.
      if (number <= 0) {
        settings_.dcd_mode = false;
        settings_.dcd_level = true;
      } else if (number == 1) {
        settings_.dcd_mode = true;
      } else {
        return custom_error;
      }
      return used;
    case 'D':
      if (number > 2) return custom_error;
      settings_.dtr_mode = number < 0 ? 0 : number;
      return used;
    case 'S':
      if (number > 1) return custom_error;
      settings_.dsr_mode = number == 1;
      return used;
    case 'F':
      settings_.init();
      return used;
    case 'W':
      save_at_parameters();
      return used;
    // Other letters, small ones included, are accepted with their number and have no effect.
    default:
      return used;
  }
}

int emulator::register_command(char const* text, int length, bool respond) {
  int reg = -1;
  int used = 1 + read_number(text, length, 1, MAX_DIGITS, reg);
  // A missing register number means register 0, so "S=5" sets S0.
  if (reg < 0) reg = 0;
  // A register named without "?" or "=" is just skipped; nothing remembers it for a later command.
  if (used >= length || blank(text[used]) || letter(text[used])) return used;
  if (text[used] == '?') {
    if (reg >= REGISTER_LIMIT) return custom_error;
    if (respond) {
      // The stored register lives in settings_.r, not in the S array, for reading and for setting.
      // A value of 5 is answered as "005".
      int value = reg == data::stored_register ? settings_.r : settings_.S[reg];
      char answer[32];
      int n = std::snprintf(answer, sizeof answer, "%c%c%03d%c%c", settings_.line_end(), settings_.framing(), value,
                            settings_.line_end(), settings_.framing());
      // The length goes along because a line-end or framing character of 0 would otherwise cut the
      // answer short.
      write_line(answer, n);
    }
    return used + 1;
  }
  if (text[used] != '=') return custom_error;
  int value = -1;
  int digits = read_number(text, length, used + 1, MAX_DIGITS, value);
  // The register is checked before it indexes S. "S10=25" has used = 3 and digits = 2, so 6
  // characters are consumed; "S10=" is an error.
  if (digits == 0 || reg >= REGISTER_LIMIT) return custom_error;
  if (reg == data::stored_register)
    settings_.r = value;
  else
    settings_.S[reg] = value;
  return used + 1 + digits;
}

// ---- custom commands ----

void emulator::register_custom_command(char const* name, command_handler* handler) {
  if (!name || !handler) return;
  custom_command command{name, handler};
  // Longest names come first, so "+AB" is tried before "+A", which would match it as a prefix.
  // Names of equal length keep their order of registration.
  auto at = commands_.begin();
  while (at != commands_.end() && at->name.size() >= command.name.size()) ++at;
  commands_.insert(at, command);
}

void emulator::fill_context(command_context& context) const {
  std::snprintf(context.port, sizeof context.port, "%s", settings_.port_name.c_str());
  context.S3 = static_cast<char>(settings_.line_end());
  context.S4 = static_cast<char>(settings_.framing());
  context.quiet = settings_.quiet.current;
  context.verbose = settings_.verbose.current;
}

int emulator::parse_custom_command(char* text, int length, bool respond) {
  for (auto& command : commands_) {
    auto size = static_cast<int>(command.name.size());
    if (size > length || std::memcmp(text, command.name.data(), static_cast<std::size_t>(size)) != 0) continue;
    command_context context;
    fill_context(context);
    context.text = text;
    context.length = length;
    int result = (*command.handler)(context);
    pending_ = result == custom_pending ? &command : nullptr;
    // Dropped while the initial AT string runs.
    if (respond && !context.response.empty()) write_line(context.response);
    // A pending command stops the line without a response; its OK or error comes later from
    // pending_input or complete_custom_command.
    return pending_ ? custom_no_result : result;
  }
  return custom_not_handled;
}

void emulator::pending_input(unsigned char byte) {
  // The caller must know that a command is pending, as there is no check here. The handler gets
  // one byte a call until it returns something other than custom_pending.
  custom_command* command = pending_;
  command_context context;
  fill_context(context);
  char text[2] = {static_cast<char>(byte), 0};
  context.text = text;
  context.length = 1;
  int result = (*command->handler)(context);
  if (!context.response.empty()) write_line(context.response);
  if (result == custom_pending) return;
  pending_ = nullptr;
  generate_response(result == custom_error ? result_error : result_ok, true);
}

void emulator::complete_custom_command(command_handler* handler, std::string const& response, int result) {
  // A completion that comes after a cancel, or from a handler other than the pending one, is
  // dropped, so it cannot answer for another command.
  if (!pending_ || pending_->handler != handler) return;
  pending_ = nullptr;
  if (!response.empty()) write_line(response);
  generate_response(result == custom_error ? result_error : result_ok, true);
}

void emulator::cancel_custom_command() {
  if (!pending_) return;
  custom_command* command = pending_;
  // Cleared before the handler runs, so a completion it calls from inside the cancel finds nothing
  // pending and sends no response. Whatever the handler returns or writes to the context here is
  // dropped.
  pending_ = nullptr;
  command_context context;
  fill_context(context);
  context.cancel = true;
  context.text = "";
  context.length = 0;
  (*command->handler)(context);
}

}  // namespace zlb::serial::modem
