// The module's tables, shared by its sources.
#pragma once

#include "zlb/acl/users.h"
#include "zlb/os/mutex.h"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace zlb::acl {

class external_database;

namespace detail {

struct module_state {
  zlb::os::mutex lock;
  std::string realm;
  std::map<unsigned, user> users;
  std::map<unsigned, group> groups;
  std::vector<std::unique_ptr<password_handler>> handlers;
  zlb::configs::agent* store = nullptr;
};

// Created on first use and never destroyed, so that access lists built
// before main and handlers in use at exit stay valid.
module_state& state();

}  // namespace detail
}  // namespace zlb::acl
