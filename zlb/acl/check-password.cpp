// Deciding a login against the local users or the outside source.
#include "zlb/acl/check-password.h"

#include "zlb/acl/state.h"
#include "zlb/os/time.h"

#include <atomic>

namespace zlb::acl {

namespace {

constexpr int SOURCE_TRIES = 30;
constexpr unsigned long SOURCE_PAUSE_US = 1000000UL;

std::atomic<external_database*> source{nullptr};
std::atomic<notification_callback*> callback{nullptr};

auth_responses tell(auth_responses outcome, std::string& service, std::string& remote, std::string& user) {
  if (notification_callback* cb = callback.load()) (*cb)(outcome, service, remote, user);
  return outcome;
}

}  // namespace

void attach_external_database(external_database* s) { source = s; }

void attach_notification_callback(notification_callback* cb) { callback = cb; }

auth_responses check_password(std::string& service, std::string& remote, std::string& user_name,
                              std::string& password, context& ctx, bool wait) {
  // Until a check accepts, the context names nobody (not the superuser).
  ctx.uid = NO_ID;
  ctx.groups.clear();
  ctx.name.clear();

  unsigned uid = find_username(user_name);
  if (uid != NO_ID) {
    user local;
    {
      auto& s = detail::state();
      zlb::os::mutex_guard g(s.lock);
      local = s.users.at(uid);
    }
    if (!local.check_password(password)) return tell(auth_refused, service, remote, user_name);
    initialise_context(uid, ctx);
    ctx.name = user_name;
    return tell(auth_accepted, service, remote, user_name);
  }

  external_database* outside = source.load();
  if (outside == nullptr) return tell(auth_refused, service, remote, user_name);
  if (!wait) {
    auth_responses answer = outside->check_password(user_name, password, ctx);
    if (answer != auth_accepted) ctx = context();
    return tell(answer, service, remote, user_name);
  }
  for (int i = 0; i < SOURCE_TRIES; ++i) {
    auth_responses answer = outside->check_password(user_name, password, ctx);
    if (answer == auth_accepted) return tell(auth_accepted, service, remote, user_name);
    if (answer != auth_pending) break;
    zlb::os::delay(SOURCE_PAUSE_US);
  }
  ctx = context();
  return tell(auth_refused, service, remote, user_name);
}

}  // namespace zlb::acl
