// The terminal input over its byte pipe.
#include "zlb/command/terminal-in.h"

#include <thread>

namespace zlb::command::terminal {

in::in(int size, char const* type) : type_(type ? type : ""), pipe_(size) {}

int in::write(unsigned char const* data, int len) {
  int done = 0;
  while (done < len) {
    int const n = pipe_.write(data + done, len - done);
    done += n;
    if (done < len && n == 0) {
      // Full. Once the pipe has ended nobody will drain it, so give up.
      if (pipe_.writer_status() == zlb::os::pipe::terminated) throw zlb::os::pipe::terminated;
      std::this_thread::yield();
    }
  }
  return done;
}

int in::read(unsigned char* buf, int max) { return pipe_.read(buf, max); }

int in::read_one() {
  unsigned char c;
  int n;
  try {
    n = pipe_.read(&c, 1);
  } catch (zlb::os::pipe::errors) {
    n = 0;
  }
  pipe_.set_reader(true, 0);
  return n == 1 ? c : -1;
}

int in::get_char(unsigned long timeout) {
  pipe_.set_reader(true, timeout);
  return read_one();
}

int in::check_char() {
  pipe_.set_reader(false, 0);
  return read_one();
}

void in::flush() { pipe_.flush(); }

void in::terminate() { pipe_.terminate(); }

void in::interrupt() { pipe_.interrupt(); }

}  // namespace zlb::command::terminal
