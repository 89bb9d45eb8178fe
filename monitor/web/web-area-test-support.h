// The frame of the web-area tests: a unit read from the test's root with the
// web service over it, and the area handlers called as a page calls them,
// with tables of words and the answers they must give.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/service-test-support.h"
#include "monitor/web/web-service.h"
#include "zlb/web/request-test-support.h"

namespace zt::qnv::testing {

struct call {
  std::vector<const char*> words;
  std::string answer;
};

inline std::string joined(const std::vector<const char*>& words) {
  std::string text;
  for (auto* w : words) text += std::string(w) + " ";
  return text;
}

class web_area_fixture : public unit_fixture {
 protected:
  ~web_area_fixture() override {
    web.reset();
    units.reset();
  }
  // A fresh unit over the root (what was saved is read back) and its web
  // service.
  void open_web() {
    web.reset();
    units.reset();
    units = std::make_unique<service>("/web");
    units->read_config();
    web = std::make_unique<web::service>(units->get_arena(), "/web");
  }

  using handler = bool (web::service::*)(zlb::web::request&, int, char const**);
  std::string run(handler h, std::vector<const char*> words) {
    web::testing::answer_request r;
    EXPECT_TRUE(((*web).*h)(r.request(), static_cast<int>(words.size()), words.data()));
    return r.result();
  }
  void check(handler h, const std::vector<call>& calls) {
    for (const auto& c : calls) EXPECT_EQ(run(h, c.words), c.answer) << joined(c.words);
  }
  arena& a() { return units->get_arena(); }

  std::unique_ptr<service> units;
  std::unique_ptr<web::service> web;
};

}  // namespace zt::qnv::testing
