// Test helper of the page handlers: a request of an ASP function's call on a
// script engine of its own, whose value the test reads back.
#pragma once

#include <string>

#include "zlb/web/request.h"
#include "zlb/webserver/ws/ej.h"
#include "zlb/webserver/ws/webs.h"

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

// A request of a logged-in session with the rights the access control gave
// it ("rwx" a writer, "r--" a reader), as the script functions that check
// them ("qnvSet") see it.
class session_request {
 public:
  explicit session_request(const char* perms) : eid_(ejOpenEngine(-1, -1)), wp_(session()), request_(nullptr, wp_, eid_) {
    if (wp_ != nullptr) websSetVar(wp_, "AUTH_PERMS", perms);
  }
  ~session_request() {
    if (wp_ != nullptr) websFree(wp_);
    ejCloseEngine(eid_);
  }
  session_request(const session_request&) = delete;
  session_request& operator=(const session_request&) = delete;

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
