// Test helper of the page handlers: a request of an ASP function's call on a
// script engine of its own, whose value the test reads back.
#pragma once

#include <string>

#include "zlb/web/request.h"
#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/webs.h"

namespace zt::qnv::web::testing {

// Without rights given, a request of no session at all (what the area
// handlers see when a test calls them directly); with them ("rwx" a writer,
// "r--" a reader), a logged-in session's request as the script functions
// that check the rights ("qnvSet") see it.
class answer_request {
 public:
  explicit answer_request(const char* perms = nullptr)
      : eid_(ejOpenEngine(-1, -1)), wp_(perms != nullptr ? session() : nullptr), request_(nullptr, wp_, eid_) {
    if (wp_ != nullptr) websSetVar(wp_, "AUTH_PERMS", perms);
  }
  ~answer_request() {
    if (wp_ != nullptr) websFree(wp_);
    ejCloseEngine(eid_);
  }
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
  static websRec* session() {
    const int id = websAlloc(-1);
    return id >= 0 ? webs[id] : nullptr;
  }

  int eid_;
  websRec* wp_;
  zlb::web::request request_;
};

}  // namespace zt::qnv::web::testing
