// Helpers of the session tests: a screen that collects what a session
// writes from its own thread, and the key sequences a VT100 terminal sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace zlb::command::testing {

namespace keys {
inline std::string const UP = "\x1b[A";
inline std::string const DOWN = "\x1b[B";
inline std::string const RIGHT = "\x1b[C";
inline std::string const LEFT = "\x1b[D";
inline std::string const HOME = "\x1b[H";
inline std::string const END = "\x1b[e";
inline std::string const INSERT = "\x1b[2~";
inline std::string const DELETE = "\x1b[3~";
inline std::string const F1 = "\x1bOP";
}  // namespace keys

// Repeats text n times.
inline std::string times(std::string const& text, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += text;
  return s;
}

// An output buffer that the test thread reads while a session writes.
class screen : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(lock_);
    return text_.size();
  }
  // Waits (generously) until the text after mark ends with tail; returns
  // the text after mark.
  std::string wait_for(std::size_t mark, std::string const& tail) {
    std::unique_lock<std::mutex> g(lock_);
    grew_.wait_for(g, std::chrono::seconds(10), [&] { return ends(mark, tail); });
    return text_.substr(std::min(mark, text_.size()));
  }

 protected:
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += static_cast<char>(c);
      grew_.notify_all();
    }
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> g(lock_);
    text_.append(s, static_cast<std::size_t>(n));
    grew_.notify_all();
    return n;
  }

 private:
  bool ends(std::size_t mark, std::string const& tail) const {
    return text_.size() >= mark + tail.size() && text_.compare(text_.size() - tail.size(), tail.size(), tail) == 0;
  }
  std::mutex lock_;
  std::condition_variable grew_;
  std::string text_;
};

}  // namespace zlb::command::testing
