// A plain event counter of the managers' statistics, shown on the pages and
// in the shell. The counting side and the showing side may be different
// threads, so the value is atomic; owners increment and clear it directly.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

namespace zt::qnv::Statistics {

class Counter {
 public:
  // The value as decimal text; html changes nothing for a plain number.
  std::string ReportStr(bool html) const {
    (void)html;
    char text[24];
    std::snprintf(text, sizeof text, "%lu", value.load());
    return text;
  }

  std::atomic<unsigned long> value{0};
};

}  // namespace zt::qnv::Statistics
