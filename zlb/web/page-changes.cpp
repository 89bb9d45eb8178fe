// The parts a page changed and their restorers.
#include "zlb/web/page-changes.h"

#include <cctype>
#include <cstring>
#include <iostream>

namespace zlb::web {

// Keeps one restorer per part for the current page and, if a change was refused, runs them when
// the page ends. A call with the same page number leaves parts and refusal alone, so each change
// call may begin again.
void page_changes::begin(unsigned long page) {
  if (page == page_) return;
  page_ = page;
  parts_.clear();
  refusal_.clear();
}

bool page_changes::kept(std::string const& part) const {
  for (auto const& p : parts_)
    if (p.first == part) return true;
  return false;
}

void page_changes::keep(std::string const& part, restorer put_back) {
  // A null restorer takes the place too, so a real one offered later for that part is ignored.
  if (!kept(part)) parts_.emplace_back(part, std::move(put_back));
}

void page_changes::answered(char const* result) {
  if (refusal_.empty() && is_refusal(result)) refusal_ = result;
}

void page_changes::saved() { parts_.clear(); }

void page_changes::end() {
  if (!refusal_.empty()) {
    std::string names;
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
      if (!it->second) continue;
      it->second();
      names += (names.empty() ? "" : ", ") + it->first;
    }
    if (!names.empty()) std::cout << "WEB: not saved (" << refusal_ << "): put back " << names << std::endl;
  }
  parts_.clear();
  refusal_.clear();
}

bool page_changes::is_refusal(char const* result) {
  // A lone "-" is no refusal, nor is "12" or "-1a"; "-0" counts as one.
  if (result == nullptr || result[0] != '-' || result[1] == '\0') return false;
  for (char const* p = result + 1; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace zlb::web
