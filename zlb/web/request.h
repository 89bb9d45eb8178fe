// One request as a handler sees it: its variables, the user's rights on the
// page, the value of an ASP function's call, and the ways to answer. Built by
// the server for one handler call; copying it copies three words.
//
// After done, error or redirect the request is complete: output still
// written to the stream is dropped, and the handler must not use it again.
#pragma once

#include <ostream>
#include <string>

#include "zlb/acl/context.h"

struct websRec;

namespace zlb::web {

// The text with each '<' as "&lt;" and each '>' as "&gt;".
std::string angle_entities(char const* text);

class request {
 public:
  // The server's output stream, the engine's request, and the script engine
  // of an ASP function's call (-1 for every other call).
  request(std::ostream* out, websRec* wp, int script_engine) : out_(out), wp_(wp), eid_(script_engine) {}

  std::ostream& out() { return *out_; }
  // Null once the request is complete.
  websRec* engine_request() const { return wp_; }
  int script_engine() const { return eid_; }

  // The request came over HTTPS.
  bool is_secure() const;
  // A request variable (form and query fields, "HTTP_" headers, what
  // scripts set); a null default is the empty text.
  char const* get_var(char const* name, char const* default_value);
  bool test_var(char const* name);
  void set_var(char const* name, char const* value);
  // Whether the user holds every wanted bit (read 4, write 2, execute 1) on
  // the page, as the access control left them in "AUTH_PERMS". Without that
  // variable nothing is granted (but asking for no bit is always true).
  bool access_allowed(zlb::acl::permissions wanted);

  // The value of the ASP function's call (nothing outside such a call).
  // With escape, '<' and '>' become "&lt;" and "&gt;".
  void set_result(int value);
  void set_result(unsigned int value);
  void set_result(unsigned long value);
  void set_result(unsigned long long value);
  void set_result(char const* text, bool escape);
  void set_result(std::string const& text, bool escape);

  // The head of a 200 response straight to the connection (type
  // "text/plain" when null); written before anything goes to the stream.
  void header(char const* type);
  // A file's bytes to the connection, behind what the stream holds.
  void copy(char const* path);
  // What is still waiting in the connection's input into a new file (0700);
  // false when the file cannot be made or there is no request.
  bool dump_input_to_file(char const* path);
  // The connection's descriptor, -1 when there is none; close_fd closes it
  // for a handler that used the connection itself.
  int get_fd();
  void close_fd();

  // Complete the request: with what the stream holds and a code; with an
  // error page (the message shown as text); with a redirect.
  void done(int code);
  void error(int code, char const* message);
  void redirect(char const* url);

 private:
  // Marks the request complete; whether it was still open.
  bool take_for_completion();
  void discard_output();

  std::ostream* out_;
  websRec* wp_;
  int eid_;
};

}  // namespace zlb::web
