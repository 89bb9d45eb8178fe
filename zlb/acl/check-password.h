// The one password check of every login: local users first, then an outside
// authentication source (RADIUS) for names that are not local, with a
// notification of every outcome.
#pragma once

#include "zlb/acl/context.h"
#include "zlb/callbacks/functor.h"

#include <string>

namespace zlb::acl {

enum auth_responses { auth_refused = 0, auth_pending = 1, auth_accepted = 2 };

// An outside source. On auth_accepted it has filled the context itself. It
// may be asked again while an answer is pending, from several threads.
class external_database {
 public:
  virtual auth_responses check_password(std::string& user, std::string& password, context& ctx) = 0;
  virtual ~external_database() = default;
};

// Told (outcome, service, remote, user) once per check.
using notification_callback = zlb::callbacks::functor_4<auth_responses, std::string&, std::string&, std::string&>;

// Both stay owned by the caller; null detaches.
void attach_external_database(external_database* source);
void attach_notification_callback(notification_callback* callback);

// service and remote reach the callback, and remote (service when empty)
// names the peer whose failures the login throttle counts: a peer or user
// name that failed too often waits first (login-throttle.h); without wait
// such an attempt is answered auth_pending at once, to be asked again. With
// wait, a pending source is asked again once a second, up to 30 times. The
// context names the user only when the answer is auth_accepted; otherwise
// it names nobody.
auth_responses check_password(std::string& service, std::string& remote, std::string& user, std::string& password,
                              context& ctx, bool wait);

}  // namespace zlb::acl
