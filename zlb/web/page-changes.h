// What one page changes, so that a page that answers "Not saved" has changed
// nothing. Before a page first changes a part of the unit (an area of
// settings), the function that changes it keeps how to put the part back.
// A change the unit refuses (its call answers a negative number) marks the
// page refused: no save of that page is made, and when the page ends every
// part it changed is put back as it was, the last first.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zlb::web {

class page_changes {
 public:
  using restorer = std::function<void()>;

  // The outermost page a change call comes from: another one than before
  // starts afresh.
  void begin(unsigned long page);
  // Whether the page kept the part already; keep takes the first restorer
  // of a part (a null one: nothing to put back).
  bool kept(std::string const& part) const;
  void keep(std::string const& part, restorer put_back);
  // The answer of a change call of the page.
  void answered(char const* result);
  // A change of the page was refused, and the first refusal's answer.
  bool refused() const { return !refusal_.empty(); }
  std::string const& refusal() const { return refusal_; }
  // The page saved what it changed so far: that is nothing to put back.
  void saved();
  // The page ended: a refused page's parts are put back. Nothing is kept
  // after.
  void end();

  // Whether an answer is a refusal: a negative decimal number.
  static bool is_refusal(char const* result);

 private:
  unsigned long page_ = 0;
  std::vector<std::pair<std::string, restorer>> parts_;
  std::string refusal_;
};

}  // namespace zlb::web
