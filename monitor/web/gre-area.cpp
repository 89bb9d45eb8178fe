// The "gre" area: the GRE tunnels listed, added, changed and removed, and
// their keepalive counters. The manager's mutex is held over every call, so
// a page never changes a tunnel while the monitor thread reloads it; the
// keepalives work on their own copy and are never raced.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/vpn/gre-manager.h"
#include "monitor/web/web-service.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::web {

namespace {

// Answers page calls on GRE tunnels by matching the key in argv[1] against a chain of names, with
// the outcome left in the request and true returned on every path. Both handlers lock the manager
// after the first count check and keep the guard until they return, so the tunnel pointer is used
// only under that lock. Keys that need no tunnel are tested first, then the id in argv[2] is
// turned into a pointer, then the keys of one tunnel follow.
constexpr char const* GET_NAME = "gre_get_handler";
constexpr char const* SET_NAME = "gre_set_handler";
// Only the get handler answers this; the set handler leaves an unknown key to
// print_unknown_argv_argc.
constexpr int UNKNOWN_KEY = -111;
// A value outside what the tunnel can take (a TTL beyond 0 to 255).
constexpr int BAD_VALUE = -125;
constexpr int LABEL_MAX = 10;
constexpr int MAX_TTL = 255;

// A tunnel id 0 to 4 from its decimal text, or -1.
int tunnel_id(char const* text) {
  char* end = nullptr;
  const long id = std::strtol(text, &end, 10);
  // Text without digits leaves end at text, and "3x" leaves end on the x; both give -1. The range
  // is tested on the long, so a huge number is refused before the cast could cut it down.
  if (end == text || *end != '\0' || id < 0 || id >= Gre::GreManager::MAX_TUNNELS) return -1;
  return static_cast<int>(id);
}

std::string label_of(char const* text) {
  // The filter needs a writable buffer, so it gets a copy with the closing zero and the argument
  // itself stays unchanged.
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  return trim_and_filter(copy.data(), LABEL_MAX, filter_name);
}

}  // namespace

bool service::gre_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  Gre::GreManager& m = arena_.gre;
  zlb::os::mutex_guard g(m.Lock());
  char const* key = argv[1];
  // This key and "max" carry no tunnel id, so they are answered before the exact count of three is
  // asked for.
  if (is(key, "size")) {
    r.set_result(m.TunnelCount());
    return true;
  }
  if (is(key, "max")) {
    r.set_result(Gre::GreManager::MAX_TUNNELS);
    return true;
  }
  if (!check_argc_equal(r, argc, argv, GET_NAME, 3)) return true;
  const int id = tunnel_id(argv[2]);
  // An id of -1 never reaches Tunnel, and a refused id and an id without a tunnel share the null
  // test below.
  Gre::GreTunnel* t = id < 0 ? nullptr : m.Tunnel(id);
  if (t == nullptr) {
    r.set_result(TOO_FEW_ARGUMENTS);
    return true;
  }
  const int counter = Gre::KeepaliveStatistics::Find(key);
  // Reaching this line means the tunnel exists, so the answer is 1; a missing tunnel has already
  // been answered with TOO_FEW_ARGUMENTS, not 0.
  if (is(key, "configured"))
    r.set_result(1);
  else if (is(key, "enabled"))
    r.set_result(t->IsEnabled() ? 1 : 0);
  else if (is(key, "service-state"))
    r.set_result(t->ServiceState());
  else if (is(key, "label"))
    r.set_result(t->Label(), true);
  else if (is(key, "tunnelRemoteIp"))
    r.set_result(tidy_ip(t->Remote()), true);
  else if (is(key, "tunnelLocalIp"))
    r.set_result(tidy_ip(t->Local()), true);
  else if (is(key, "interfaceAddress"))
    r.set_result(tidy_ip(t->InterfaceAddress()), true);
  else if (is(key, "interfaceNetmask"))
    r.set_result(t->MaskBits());
  else if (is(key, "interfacePeerIp"))
    r.set_result(tidy_ip(t->Peer()), true);
  else if (is(key, "ttl"))
    r.set_result(t->GetTtl());
  else if (is(key, "keepaliveMaxIdleSecond"))
    r.set_result(t->GetKeepaliveMaxIdleSecond());
  else if (is(key, "keepaliveRetry"))
    r.set_result(t->GetKeepaliveRetry());
  else if (counter >= 0)
    r.set_result(t->Statistics().ReportStr(static_cast<Gre::KeepaliveStatistics::Index>(counter), true), false);
  else if (is(key, "debug"))
    r.set_result(t->IsDebug() ? 1 : 0);
  else
    r.set_result(UNKNOWN_KEY);
  return true;
}

bool service::gre_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  Gre::GreManager& m = arena_.gre;
  zlb::os::mutex_guard g(m.Lock());
  char const* key = argv[1];
  if (is(key, "add")) {
    if (!check_argc_equal(r, argc, argv, SET_NAME, 9)) return true;
    // TunnelAdd's own result goes back to the page, unlike the other keys, which answer 0 on
    // success.
    r.set_result(m.TunnelAdd(label_of(argv[2]), number(argv[3]) != 0, argv[4], argv[5], argv[6],
                             static_cast<int>(number(argv[7])), argv[8]));
    return true;
  }
  if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
  const int id = tunnel_id(argv[2]);
  Gre::GreTunnel* t = id < 0 ? nullptr : m.Tunnel(id);
  if (t == nullptr) {
    r.set_result(TOO_FEW_ARGUMENTS);
    return true;
  }
  if (is(key, "delete")) {
    // The pointer t is not used after this call; the branch returns at once.
    m.TunnelRemove(id);
    r.set_result(0);
    return true;
  }
  if (is(key, "change")) {
    // Ten arguments: the seven fields that "add" takes, each one place later because the id stands
    // at argv[2].
    if (!check_argc_equal(r, argc, argv, SET_NAME, 10)) return true;
    t->Setup(label_of(argv[3]), number(argv[4]) != 0, argv[5], argv[6], argv[7], static_cast<int>(number(argv[8])),
             argv[9]);
    r.set_result(0);
    return true;
  }
  if (is(key, "kaClear")) {
    t->ClearStats();
    r.set_result(0);
    return true;
  }
  if (!check_argc_equal(r, argc, argv, SET_NAME, 4)) return true;
  const int value = static_cast<int>(number(argv[3]));
  if (is(key, "enabled")) {
    t->Enabled(value != 0);
  } else if (is(key, "ttl")) {
    // Both ends are allowed: 0 and 255 are stored, while 256 gives BAD_VALUE and the tunnel keeps
    // its old TTL.
    if (value < 0 || value > MAX_TTL) {
      r.set_result(BAD_VALUE);
      return true;
    }
    t->Ttl(value);
  } else if (is(key, "keepaliveMaxIdleSecond")) {
    t->KeepaliveMaxIdleSecond(value);
  } else if (is(key, "keepaliveRetry")) {
    t->KeepaliveRetry(value);
  } else if (is(key, "debug")) {
    t->Debug(value != 0);
  } else {
    // Returns here so that the 0 below does not replace what was reported for the unknown key.
    print_unknown_argv_argc(r, argc, argv, SET_NAME);
    return true;
  }
  r.set_result(0);
  return true;
}

}  // namespace zt::qnv::web
