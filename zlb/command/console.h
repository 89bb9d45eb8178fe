// The login session of the command shell on a terminal (the unit's serial
// console): banner, login, then a copy of the shell fed with the keys read
// by the console's own thread, closed after a long idle time.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "zlb/command/shell.h"
#include "zlb/command/terminal-in.h"
#include "zlb/os/thread.h"

namespace zlb::command {

class console {
 public:
  // Sets the terminal fd (duplicated) into raw mode and starts the thread
  // name. size is the terminal input's and the read buffer's size; idle the
  // seconds without a key after which the shell's session closes (0: never).
  console(std::string const& name, std::string const& title, int fd, std::ostream& out, shell& sh, int priority,
          int stack, int size, int idle, bool login);
  virtual ~console();
  console(console const&) = delete;
  console& operator=(console const&) = delete;

  // The thread has ended, normally or by an exception.
  bool is_closed() const;
  // Waits, polling once a second at most n times each, for the thread to
  // have started and then to have ended; n 0 polls every half second
  // without limit. Whether it has ended.
  bool close_wait(unsigned long n);
  // Restores the terminal, lets go of the descriptor and waits for the
  // thread, which notices within a second.
  void close();

  // The thread's steps.
  void session_thread();
  bool login();
  void pipe_input();

 private:
  // One wait of at most a second for input: bytes read into the buffer, 0
  // for none, negative for an error or a closed descriptor.
  int read_terminal();
  bool closed() const { return fd_.load() < 0; }

  std::string name_;
  std::string title_;
  shell shell_;
  std::atomic<int> fd_;
  std::ostream* out_;
  int idle_limit_;
  // Input last came at this time on the platform's monotonic clock.
  std::chrono::nanoseconds idle_since_{0};
  termios saved_{};
  bool saved_ok_ = false;
  terminal::in input_;
  zlb::os::thread<console> thread_;
  std::unique_ptr<unsigned char[]> buffer_;
  int size_;
  bool login_required_;
  int priority_;
  int stack_;
};

// Takes one line (without its end: CR, LF, CR LF or LF CR) out of input,
// leading zero bytes dropped; false, with nothing changed, when no line
// is complete.
bool read_line(std::string& input, std::string& line);

}  // namespace zlb::command
