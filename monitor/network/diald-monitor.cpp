// Splitting the daemon's monitor output into state and result events.
#include "monitor/network/diald-monitor.h"

#include "monitor/utils.h"
#include "zlb/buffers/lines.h"

namespace zt::qnv::diald {

namespace {
// The mark is looked for anywhere in the line, while the text is cut at the fixed offset: "CHAT
// BUSY" gives "BUSY", and a bare "CHAT " gives an empty result.
constexpr const char* CHAT_MARK = "CHAT ";
constexpr std::size_t RESULT_OFFSET = 5;
}  // namespace

// Both the partial line and section_ outlive the call, so a block may be split at any byte: "STA"
// yields nothing, and a following "TE\nUP\n" then yields the state UP.
std::vector<monitor_event> monitor_reader::take(const char* data, std::size_t length) {
  std::vector<monitor_event> events;
  if (data != nullptr) buffer_.append(data, length);
  std::string line;
  while (read_line(buffer_, line)) {
    if (line.empty()) continue;
    if (line == "STATE") {
      section_ = 1;
      continue;
    }
    if (line == "MESSAGE") {
      section_ = 3;
      continue;
    }
    switch (section_) {
      case 1:
        events.push_back({monitor_event::STATE, line});
        section_ = 2;
        break;
      // The line after a state name is swallowed, unless it is itself a keyword, which starts a
      // new block.
      case 2:
        section_ = 0;
        break;
      case 3:
        if (line.find(CHAT_MARK) != std::string::npos)
          events.push_back({monitor_event::RESULT, line.size() > RESULT_OFFSET ? line.substr(RESULT_OFFSET) : ""});
        section_ = 0;
        break;
      default:
        break;
    }
  }
  // A line that never ends is not kept growing.
  if (buffer_.size() > MAX_PENDING) buffer_.clear();
  return events;
}

void monitor_reader::clear() {
  section_ = 0;
  buffer_.clear();
}

}  // namespace zt::qnv::diald
