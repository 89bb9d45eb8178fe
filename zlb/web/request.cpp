// The operations of a request over the engine's request record.
#include "zlb/web/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "zlb/os/write-all.h"
#include "zlb/web/streambuf.h"
#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/webs.h"

namespace zlb::web {

namespace {

// Puts a handler's calls onto the engine's functions, with a default, false, -1 or no effect when
// the request record is null. Variables and rights come from that record, results go to the script
// engine by its id, and header and copy write to the connection past the output stream. done,
// error and redirect go through take_for_completion, which clears the record pointer, so a second
// completion finds nothing to end. What the stream still holds is flushed or dropped before the
// engine call that ends the request.
constexpr std::size_t COPY_BLOCK = 2048;
constexpr int DUMP_BLOCK = 128;

// The bit's letter must stand at its place in "rwx".
bool holds(char const* perms, std::size_t at, char letter) { return std::strlen(perms) > at && perms[at] == letter; }

}  // namespace

std::string angle_entities(char const* text) {
  std::string out;
  // "a<b" gives "a&lt;b". The result holds no angle bracket, so a second pass leaves it as it is.
  for (char const* p = text; *p; ++p) {
    if (*p == '<')
      out += "&lt;";
    else if (*p == '>')
      out += "&gt;";
    else
      out += *p;
  }
  return out;
}

bool request::is_secure() const { return wp_ != nullptr && (wp_->flags & WEBS_SECURE); }

char const* request::get_var(char const* name, char const* default_value) {
  if (default_value == nullptr) default_value = "";
  return wp_ != nullptr ? websGetVar(wp_, name, default_value) : default_value;
}

bool request::test_var(char const* name) { return wp_ != nullptr && websTestVar(wp_, name) != 0; }

void request::set_var(char const* name, char const* value) {
  if (wp_ != nullptr) websSetVar(wp_, name, value);
}

bool request::access_allowed(zlb::acl::permissions wanted) {
  char const* perms = wp_ != nullptr ? websGetVar(wp_, "AUTH_PERMS", nullptr) : nullptr;
  if (perms == nullptr) perms = "---";
  // Each wanted bit is checked by itself: "r-x" grants read and execute, but read with write fails
  // at the second place.
  if ((wanted & zlb::acl::perm_read) && !holds(perms, 0, 'r')) return false;
  if ((wanted & zlb::acl::perm_write) && !holds(perms, 1, 'w')) return false;
  if ((wanted & zlb::acl::perm_execute) && !holds(perms, 2, 'x')) return false;
  return true;
}

void request::set_result(int value) { set_result(std::to_string(value), false); }
void request::set_result(unsigned int value) { set_result(std::to_string(value), false); }
void request::set_result(unsigned long value) { set_result(std::to_string(value), false); }
void request::set_result(unsigned long long value) { set_result(std::to_string(value), false); }

void request::set_result(char const* text, bool escape) {
  if (eid_ < 0) return;
  if (text == nullptr) text = "";
  // Text without an angle bracket goes out directly, with no copy built.
  if (escape && std::strpbrk(text, "<>") != nullptr)
    ejSetResult(eid_, angle_entities(text).c_str());
  else
    ejSetResult(eid_, text);
}

void request::set_result(std::string const& text, bool escape) { set_result(text.c_str(), escape); }

void request::header(char const* type) {
  if (wp_ == nullptr) return;
  websWrite(wp_, "HTTP/1.0 200 OK\r\n");
  // The engine allocates the date text, so it is freed here; without one the head goes out lacking
  // that line.
  if (char* date = websGetDateString(nullptr)) {
    websWrite(wp_, "Date: %s\r\n", date);
    bfree(date);
  }
  websWrite(wp_, "Server: %s\r\n", WEBS_NAME);
  websWrite(wp_, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
  websWrite(wp_, "Content-type: ");
  char const* t = type ? type : "text/plain";
  websWriteBlock(wp_, t, static_cast<int>(std::strlen(t)));
  websWrite(wp_, "\r\n\r\n");
  // An error page after this point must not start a second head.
  wp_->flags |= WEBS_HEADER_DONE;
}

void request::copy(char const* path) {
  out_->flush();
  if (wp_ == nullptr || path == nullptr) return;
  try {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char block[COPY_BLOCK];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof(block));
      // Below 1 covers both the end of the file and a read error; a failed write ends the loop as
      // well, and the descriptor is closed after it.
      if (n < 1 || websWriteBlock(wp_, block, static_cast<int>(n)) < 0) break;
    }
    ::close(fd);
  } catch (...) {
  }
}

bool request::dump_input_to_file(char const* path) {
  if (wp_ == nullptr || path == nullptr) return false;
  // Never through a link planted in the file's place.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  // Starts true, so a connection without a socket or without waiting input still gives an empty
  // file and the answer true.
  bool written = true;
  if (socket_t* sp = socketPtr(wp_->sid)) {
    char block[DUMP_BLOCK];
    // The test of written stands first: after a failed write no further block is taken from the
    // input.
    for (int n; written && (n = ringqGetBlk(&sp->inBuf, block, DUMP_BLOCK)) > 0;)
      written = zlb::os::write_all(fd, block, static_cast<std::size_t>(n));
  }
  // A file that did not take the whole input is no copy of it.
  return ::close(fd) == 0 && written;
}

int request::get_fd() {
  if (wp_ == nullptr) return -1;
  socket_t* sp = socketPtr(wp_->sid);
  return sp != nullptr ? sp->fd : -1;
}

void request::close_fd() {
  if (wp_ == nullptr) return;
  socket_t* sp = socketPtr(wp_->sid);
  if (sp == nullptr || sp->fd < 0) return;
  ::close(sp->fd);
  // Marks the socket as having no descriptor, so get_fd answers -1 and a second close_fd cannot
  // close a number the system has since given to another file.
  sp->fd = -1;
}

bool request::take_for_completion() {
  websRec* wp = wp_;
  // Cleared before the record is checked, so a record the engine no longer knows is let go as
  // well.
  wp_ = nullptr;
  return wp != nullptr && websValid(wp);
}

void request::done(int code) {
  // Remembered here because take_for_completion clears the member, and the engine call at the end
  // needs the record.
  websRec* wp = wp_;
  if (!take_for_completion()) return;
  // Flushed while the request is still this one's.
  wp_ = wp;
  out_->flush();
  wp_ = nullptr;
  websDone(wp, code);
}

void request::error(int code, char const* message) {
  websRec* wp = wp_;
  if (!take_for_completion()) return;
  // Output ahead of the response's head would spoil it: it goes only when
  // the head is out already.
  wp_ = wp;
  if (wp->flags & WEBS_HEADER_DONE)
    out_->flush();
  else
    discard_output();
  wp_ = nullptr;
  // The message is an argument of "%s", so a percent sign in it is plain text and not a format.
  websError(wp, code, "%s", message ? message : "");
}

void request::redirect(char const* url) {
  websRec* wp = wp_;
  if (!take_for_completion()) return;
  discard_output();
  websRedirect(wp, url ? url : "/");
}

void request::discard_output() {
  // A stream with another kind of buffer gives null in the cast and keeps what it holds.
  if (auto* buf = dynamic_cast<streambuf*>(out_->rdbuf())) buf->discard();
}

}  // namespace zlb::web
