// Deciding a login against the local users or the outside source, at the
// pace the login throttle allows.
#include "zlb/acl/check-password.h"

#include "platform/clock.h"
#include "zlb/acl/login-throttle.h"
#include "zlb/acl/state.h"
#include "zlb/os/time.h"

#include <atomic>
#include <iostream>
#include <sstream>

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

std::chrono::nanoseconds now() { return zt::platform::current_clock().monotonic(); }

// The decision itself, once the throttle lets the attempt through.
auth_responses decide(std::string& user_name, std::string& password, context& ctx, bool wait) {
  unsigned uid = find_username(user_name);
  if (uid != NO_ID) {
    user local;
    {
      auto& s = detail::state();
      zlb::os::mutex_guard g(s.lock);
      local = s.users.at(uid);
    }
    if (!local.check_password(password)) return auth_refused;
    initialise_context(uid, ctx);
    ctx.name = user_name;
    return auth_accepted;
  }

  external_database* outside = source.load();
  if (outside == nullptr) return auth_refused;
  if (!wait) {
    auth_responses answer = outside->check_password(user_name, password, ctx);
    if (answer != auth_accepted) ctx = context();
    return answer;
  }
  for (int i = 0; i < SOURCE_TRIES; ++i) {
    auth_responses answer = outside->check_password(user_name, password, ctx);
    if (answer == auth_accepted) return auth_accepted;
    if (answer != auth_pending) break;
    zlb::os::delay(SOURCE_PAUSE_US);
  }
  ctx = context();
  return auth_refused;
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

  // Logins without a peer address (the console) count as one peer.
  const std::string peer = remote.empty() ? service : remote;
  login_throttle& throttle = logins();
  auto admitted = now();
  auto start = throttle.admit(peer, user_name, admitted, wait);
  // Without waiting, an attempt that is not due yet is asked again later.
  if (!wait && start > admitted) return tell(auth_pending, service, remote, user_name);
  if (auto left = start - now(); left.count() > 0)
    zlb::os::delay(static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));

  auth_responses answer = decide(user_name, password, ctx, wait);
  if (throttle.finish(peer, user_name, answer == auth_accepted, answer == auth_pending, now())) {
    std::ostringstream line;
    line << "AUTH: Logins from " << service;
    if (!remote.empty()) line << " (" << remote << ")";
    line << " are slowed after " << login_throttle::FREE_FAILURES << " failures.\n";
    std::cout << line.str() << std::flush;
  }
  return tell(answer, service, remote, user_name);
}

}  // namespace zlb::acl
