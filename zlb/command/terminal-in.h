// The keyboard of an interactive shell: the session's reading thread writes
// the raw bytes in, the shell's session thread reads them out.
#pragma once

#include <string>

#include "zlb/os/pipe-simplex.h"

namespace zlb::command::terminal {

class in {
 public:
  in(int size, char const* type);
  virtual ~in() = default;
  in(in const&) = delete;
  in& operator=(in const&) = delete;

  std::string const& type() const { return type_; }

  // The session's side: hands every byte to the pipe, waiting while it is
  // full. Throws zlb::os::pipe::terminated when the pipe is full and ended,
  // since nothing will read it any more.
  int write(unsigned char const* data, int len);

  // The shell's side, in the pipe's current reader mode (blocking without
  // time-out unless changed); throws the pipe's errors.
  int read(unsigned char* buf, int max);
  // One raw byte within timeout microseconds, or -1 when none came (also
  // when the wait was interrupted or the input ended).
  int get_char(unsigned long timeout);
  // One raw byte if one is waiting, else -1.
  int check_char();
  // Discards the bytes typed ahead.
  void flush();

  void terminate();
  void interrupt();
  // The reader-side state of the pipe: 0 normal, 2 interrupted, 3 terminated.
  int state() { return pipe_.reader_status(); }
  bool terminated() { return state() == zlb::os::pipe::terminated; }

 private:
  int read_one();

  std::string type_;
  zlb::os::pipe::simplex pipe_;
};

}  // namespace zlb::command::terminal
