// The reader of the dial-on-demand daemon's monitor output: text arrives in
// pieces, is split into lines, and each "STATE" block yields the state name
// that follows it and each "MESSAGE" block a dial-script result ("CHAT "
// lines). Nothing else of the output is used.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zt::qnv::diald {

struct monitor_event {
  enum kinds { STATE, RESULT };
  kinds kind;
  // The state name, or the result text (the line from its sixth character).
  std::string text;
};

class monitor_reader {
 public:
  // Unfinished text kept at most; a longer line is dropped.
  static constexpr std::size_t MAX_PENDING = 1024;

  // Takes the next piece of output; the events of the lines it completes.
  std::vector<monitor_event> take(const char* data, std::size_t length);
  // Forgets a partial line and the block under way.
  void clear();
  int section() const { return section_; }

 private:
  // 0 none, 1 after "STATE", 2 after the state name, 3 after "MESSAGE".
  int section_ = 0;
  std::string buffer_;
};

}  // namespace zt::qnv::diald
