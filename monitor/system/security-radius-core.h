// The RADIUS client behind the logins: the outside authentication source that
// the password check asks about names that are not local users. Each login
// is queued for the thread "radius", which sends one Access-Request to the
// configured server; the answer stays available for 10 seconds, in which the
// polling login takes it. An accepted login gets a fresh uid from 300 on and
// one group chosen by the reply's Service-Type.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include "zlb/acl/check-password.h"
#include "zlb/os/condition.h"
#include "zlb/os/mutex.h"
#include "zlb/os/thread.h"
#include "zlb/tcpip/address.h"
#include "zlb/tcpip/socket.h"

namespace zt::qnv::security {

class radius_database : public zlb::acl::external_database {
 public:
  static constexpr unsigned DEFAULT_PORT = 1812;
  // The groups a login can be given: the administrators' and the guests'.
  static constexpr unsigned ADMIN_GROUP = 201;
  static constexpr unsigned GUEST_GROUP = 200;
  static constexpr unsigned FIRST_UID = 300;
  // Request records in use at most (queued, being sent and answered).
  static constexpr std::size_t MAX_RECORDS = 10;
  // An answer decides the logins asked within this many seconds of it.
  static constexpr unsigned long ANSWER_KEPT_S = 9;

  // Disabled, server 0.0.0.0 port 1812, no secret, default group 200.
  radius_database();
  // Ends the thread (when started) before the records go.
  ~radius_database() override;
  radius_database(const radius_database&) = delete;
  radius_database& operator=(const radius_database&) = delete;

  // 0 refused, 1 pending (asked again, the same request is not sent twice),
  // 2 accepted with ctx filled. Safe from any number of login threads.
  zlb::acl::auth_responses check_password(std::string& user, std::string& password,
                                          zlb::acl::context& ctx) override;

  bool Enabled() const;
  void Enabled(bool on);
  zlb::tcpip::address Server() const;
  // The server's name or dotted address (resolved now) and its UDP port;
  // false, and nothing changed, when the host gives no address or the port is
  // above 65535.
  bool Server(const std::string& host, unsigned port);
  // The server exactly as Server() gave it before (also none at all): a
  // page's change put back.
  void RestoreServer(const zlb::tcpip::address& server);
  // The shared secret: never printed or logged.
  std::string SharedSecret() const;
  void SharedSecret(const std::string& secret);
  unsigned DefaultGroup() const;
  // Only the administrators' (201) and the guests' (200) groups: any other
  // gid (0 would give every RADIUS login the superuser's rights) is refused
  // and the group stays as it was.
  bool DefaultGroup(unsigned gid);

  // Starts the thread (priority 105, stack 4096 bytes).
  void start();

 private:
  struct request {
    std::string user;
    std::string password;
    int result = zlb::acl::auth_refused;
    int service_type = -1;
    unsigned long finished = 0;  // uptime second
  };
  using record = std::unique_ptr<request>;

  void processing_loop();
  // One exchange with the server; fills the result and the Service-Type.
  void exchange(request& r, const zlb::tcpip::address& server, const std::string& secret);
  // Waits for the server's answer until the unit's clock reads until:
  // true once the socket has something to read (an answer or an error),
  // false at the time-out or when the client is ending.
  bool answer_by(std::chrono::nanoseconds until);
  bool matches(const request& r, const std::string& user, const std::string& password) const;

  // Guarded by mutex_: the settings, the records and the next uid.
  bool enabled_ = false;
  zlb::tcpip::address server_;
  std::string secret_;
  unsigned default_group_ = GUEST_GROUP;
  unsigned next_uid_ = FIRST_UID;
  std::list<record> queue_;
  std::list<record> results_;
  record current_;
  bool ending_ = false;
  mutable zlb::os::mutex mutex_{false};
  zlb::os::event::condition condition_;
  // The exchange's socket; closing it from the destructor ends a wait for
  // the server.
  zlb::tcpip::socket socket_{"radius"};
  bool started_ = false;
  zlb::os::thread<radius_database> thread_;
};

}  // namespace zt::qnv::security
