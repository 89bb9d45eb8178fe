// The tee under standard output: every line the daemon prints goes to the
// system log in records of at most 127 characters and, character by
// character, unchanged to the console.
#pragma once

#include <mutex>
#include <streambuf>

namespace zt::qnv {

class syslogger : public std::streambuf {
 public:
  // Room of the line buffer: 127 characters of text and a NUL.
  static constexpr int LINE_SIZE = 128;
  static constexpr int MAX_RECORD = LINE_SIZE - 1;

  syslogger() = default;
  // Puts standard output back on the console when it still writes here, so
  // that the last flush at exit never reaches a destroyed tee.
  ~syslogger() override;
  syslogger(const syslogger&) = delete;
  syslogger& operator=(const syslogger&) = delete;

  // The buffer that also receives every character; null: the system log only.
  void set_console(std::streambuf* console);
  std::streambuf* console() const;

 protected:
  int sync() override;
  int_type overflow(int_type c) override;

 private:
  void process_character(int c);
  // Sends the buffered line as one record (when it is not empty) and empties it.
  void write_record();

  char line_[LINE_SIZE] = {};
  int length_ = 0;
  std::streambuf* console_ = nullptr;
  // Several threads print: the line buffer is theirs in turn.
  mutable std::mutex lock_;
};

// The tee of the program, installed under std::cout by main.
extern syslogger _syslogger;

}  // namespace zt::qnv
