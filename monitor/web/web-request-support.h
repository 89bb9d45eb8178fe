// Test helper of the page handlers: a request of an ASP function's call on a
// script engine of its own, whose value the test reads back.
#pragma once

#include <string>

#include "zlb/web/request.h"
#include "zlb/webserver/ws/ej.h"

namespace zt::qnv::web::testing {

class answer_request {
 public:
  answer_request() : eid_(ejOpenEngine(-1, -1)), request_(nullptr, nullptr, eid_) {}
  ~answer_request() { ejCloseEngine(eid_); }
  answer_request(const answer_request&) = delete;
  answer_request& operator=(const answer_request&) = delete;

  zlb::web::request& request() {
    ejSetResult(eid_, "(none)");
    return request_;
  }
  std::string result() const {
    const char* r = ejGetResult(eid_);
    return r != nullptr ? r : "";
  }

 private:
  int eid_;
  zlb::web::request request_;
};

}  // namespace zt::qnv::web::testing
