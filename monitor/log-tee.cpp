// The standard-output tee into the system log and the console.
#include "monitor/log-tee.h"

#include "platform/system-log.h"
#include "zlb/log/debug-log.h"

#include <iostream>
#include <string_view>

namespace zt::qnv {

syslogger _syslogger;

syslogger::~syslogger() {
  std::lock_guard<std::mutex> g(lock_);
  if (console_ != nullptr && std::cout.rdbuf() == this) std::cout.rdbuf(console_);
}

void syslogger::set_console(std::streambuf* console) {
  std::lock_guard<std::mutex> g(lock_);
  console_ = console;
}

std::streambuf* syslogger::console() const {
  std::lock_guard<std::mutex> g(lock_);
  return console_;
}

syslogger::int_type syslogger::overflow(int_type c) {
  // overflow(eof) only asks for a flush: there is no character to pass on.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> g(lock_);
  process_character(traits_type::to_char_type(c));
  return 0;
}

int syslogger::sync() {
  std::lock_guard<std::mutex> g(lock_);
  // No put area is ever set up, so nothing waits here.
  for (char* p = pbase(); p != nullptr && p < pptr(); ++p) process_character(*p);
  if (console_ != nullptr) console_->pubsync();
  return 0;
}

void syslogger::write_record() {
  if (length_ == 0) return;
  line_[length_] = '\0';
  std::string_view record(line_, static_cast<std::size_t>(length_));
  zt::platform::system_log(LOG_NOTICE, record);
  if (log::enabled(log::msg)) log::writer << "MSG: " << record << std::endl;
  length_ = 0;
}

void syslogger::process_character(int c) {
  if (c == '\n') {
    write_record();
  } else {
    line_[length_++] = static_cast<char>(c);
    if (length_ >= MAX_RECORD) write_record();
  }
  if (console_ != nullptr) console_->sputc(static_cast<char>(c));
}

}  // namespace zt::qnv
