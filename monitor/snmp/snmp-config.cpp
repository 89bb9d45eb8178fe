// Reading and writing the SNMP service's elements.
#include "monitor/snmp/snmp-config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zlb/configs/lookup.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"

namespace zt::qnv::snmp::config {

namespace {

constexpr const char* CONF = "snmp-conf";
constexpr const char* NUM_TRAPSINKS = "snmp-num-trapsinks";
constexpr const char* NUM_COMMUNITIES = "snmp-num-communities";
constexpr const char* NUM_USERS = "snmp-num-users";

std::string trapsink_key(unsigned i) { return "snmp-trapsink-" + std::to_string(i); }
std::string community_key(unsigned i) { return "snmp-communities-" + std::to_string(i); }
std::string user_key(unsigned i) { return "snmp-users-" + std::to_string(i); }

unsigned long number(const char* text) { return std::strtoul(text, nullptr, 10); }

// The stored count; a negative or unreadable one counts as none.
unsigned stored_count(const zlb::configs::element& e) {
  long n = std::strtol(e.peek(), nullptr, 10);
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, 0x7FFFFFFF)) : 0;
}

// The count of a list, warned of when above the limit; 0 without its element.
unsigned list_count(zlb::configs::agent& store, const char* key, const char* warning, bool& present) {
  zlb::configs::element* e = store.get(key);
  present = e != nullptr;
  if (e == nullptr) return 0;
  const unsigned count = stored_count(*e);
  if (count > MAX_RECORDS) zt::__zt_warning_failed(warning);
  return std::min(count, MAX_RECORDS);
}

bool create_list(zlb::configs::agent& store, const char* count_key, const char* warning,
                 std::string (*key)(unsigned)) {
  bool present = false;
  const unsigned n = list_count(store, count_key, warning, present);
  if (!ZT_ASSERT(present)) return false;
  for (unsigned i = 0; i < n; ++i) zlb::configs::GetOrCreateElement(store, key(i), "");
  return true;
}

void read_users(zlb::configs::agent& store, Service& service) {
  bool present = false;
  const unsigned n = list_count(store, NUM_USERS, "Number of users exceeds maximum allowed", present);
  for (unsigned i = 0; i < n; ++i) {
    zlb::configs::element* e = store.get(user_key(i));
    if (e == nullptr) {
      zt::__zt_warning_failed("Unable to read a user configuration element");
      continue;
    }
    unsigned long uid = 0;
    bool flag = false, read_write = false, valid = true;
    std::string name;
    v3auth::AuthenticationType auth = v3auth::AuthenticationType(0);
    v3auth::PrivacyType priv = v3auth::PrivacyType(0);
    char* value = nullptr;
    char* next = nullptr;
    while (char k = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
      switch (k) {
        case 'i':
          uid = number(value);
          break;
        case 'e':
          flag = number(value) != 0;
          break;
        case 'u':
          name = value;
          break;
        case 'w':
          read_write = number(value) != 0;
          break;
        case 'a':
          if (!v3auth::ConvertAuthenticationType(static_cast<int>(number(value)), auth)) valid = false;
          break;
        case 'p':
          if (!v3auth::ConvertPrivacyType(static_cast<int>(number(value)), priv)) valid = false;
          break;
        default:
          break;
      }
    }
    if (uid > 0xFFFFFFFFUL) uid = 0;
    if (valid) {
      service.StoreExistingUser(static_cast<unsigned>(uid), flag, name, read_write, auth, priv);
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "Unable to load User: ID %d Name %.100s", static_cast<int>(uid), name.c_str());
      zt::__zt_warning_failed(line);
    }
  }
}

void read_communities(zlb::configs::agent& store, Service& service) {
  bool present = false;
  const unsigned n = list_count(store, NUM_COMMUNITIES, "Number of communities exceeds maximum allowed", present);
  for (unsigned i = 0; i < n; ++i) {
    zlb::configs::element* e = store.get(community_key(i));
    if (e == nullptr) {
      zt::__zt_warning_failed("Unable to read a community configuration element");
      continue;
    }
    unsigned long cid = 0;
    bool flag = false, read_write = false;
    std::string name;
    char* value = nullptr;
    char* next = nullptr;
    while (char k = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
      if (k == 'e') flag = number(value) != 0;
      if (k == 'c') name = value;
      if (k == 'i') cid = number(value);
      if (k == 'w') read_write = number(value) != 0;
    }
    if (cid > 0xFFFFFFFFUL) cid = 0;
    service.StoreExistingCommunity(static_cast<unsigned>(cid), flag, name, read_write);
  }
}

// The community of that name, added in that role when there is none.
unsigned take_over(Service& service, const std::string& name, bool read_write) {
  unsigned cid = service.CIDByName(name);
  return cid != 0 ? cid : service.AddCommunity(name, read_write);
}

void read_settings(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* e = store.get(CONF);
  if (e == nullptr) return;
  std::string older_public, older_private;
  char* value = nullptr;
  char* next = nullptr;
  while (char k = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
    switch (k) {
      case 'a':
        service.PublicCommunity(static_cast<unsigned>(number(value)));
        break;
      case 'b':
        service.PrivateCommunity(static_cast<unsigned>(number(value)));
        break;
      case 'c':
        service.Contact(value);
        break;
      case 'i':
        service.UseLoopback(number(value) != 0);
        break;
      case 'l':
        service.Location(value);
        break;
      case 'v':
        service.V12cEnabled(number(value) != 0);
        break;
      case 'o':
        older_public = value;
        break;
      case 'w':
        older_private = value;
        break;
      default:
        break;
    }
  }
  // A record of the older form names its communities instead.
  if (!service.HasPrivateCommunity() && !older_private.empty())
    service.PrivateCommunity(take_over(service, older_private, true));
  if (!service.HasPublicCommunity() && !older_public.empty())
    service.PublicCommunity(take_over(service, older_public, false));
}

void read_trap_sinks(zlb::configs::agent& store, Service& service) {
  bool present = false;
  const unsigned n = list_count(store, NUM_TRAPSINKS, "Number of trap sinks exceeds maximum allowed", present);
  for (unsigned i = 0; i < n; ++i) {
    zlb::configs::element* e = store.get(trapsink_key(i));
    if (e == nullptr) {
      zt::__zt_warning_failed("Unable to read a trap sink configuration element");
      continue;
    }
    zlb::tcpip::address destination;
    std::string community;
    unsigned long port = 0;
    bool has_port = false;
    char* value = nullptr;
    char* next = nullptr;
    while (char k = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
      if (k == 'c') community = value;
      if (k == 'p') {
        port = number(value);
        has_port = true;
      }
      if (k == 'a') destination.set_address(value);
    }
    if (has_port) destination.set_port(static_cast<int>(port));
    service.AddTrapSink(destination, community);
  }
}

zlb::configs::element* take(zlb::configs::agent& store, const std::string& key) {
  zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, key, "");
  return ZT_ASSERT(e != nullptr) ? e : nullptr;
}

}  // namespace

void CreateBaseElements(zlb::configs::agent& store) {
  for (const char* key : {CONF, NUM_TRAPSINKS, NUM_USERS, NUM_COMMUNITIES})
    zlb::configs::GetOrCreateElement(store, key, "");
}

void CreateDynamicElements(zlb::configs::agent& store) {
  if (!create_list(store, NUM_TRAPSINKS, "Number of trap sinks exceeds maximum allowed", trapsink_key)) return;
  if (!create_list(store, NUM_USERS, "Number of users exceeds maximum allowed", user_key)) return;
  create_list(store, NUM_COMMUNITIES, "Number of communities exceeds maximum allowed", community_key);
}

void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service) {
  read_users(store, service);
  read_communities(store, service);
  read_settings(store, service);
  read_trap_sinks(store, service);
}

void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service) {
  const Service::Snapshot s = service.TakeSnapshot();

  if (zlb::configs::element* e = take(store, CONF))
    e->formatted_set("c=%s;v=%d;a=%d;b=%d;i=%d;l=%s", s.contact.c_str(), s.v12c_enabled ? 1 : 0,
                     static_cast<int>(s.public_cid), static_cast<int>(s.private_cid), s.use_loopback ? 1 : 0,
                     s.location.c_str());

  if (zlb::configs::element* count = take(store, NUM_TRAPSINKS)) {
    if (s.sinks.size() > MAX_RECORDS) zt::__zt_warning_failed("Unable to save all trap sinks. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.sinks.size()), MAX_RECORDS);
    const unsigned old = stored_count(*count);
    count->formatted_set("%d", static_cast<int>(n));
    for (unsigned i = 0; i < std::max(old, n); ++i) {
      if (i < n) {
        if (zlb::configs::element* e = take(store, trapsink_key(i)))
          e->formatted_set("a=%s;p=%u;c=%s", s.sinks[i].address.c_str(), s.sinks[i].port, s.sinks[i].community.c_str());
      } else if (zlb::configs::element* e = store.get(trapsink_key(i))) {
        zlb::configs::delete_element(e);
      }
    }
  }

  if (zlb::configs::element* count = take(store, NUM_COMMUNITIES)) {
    if (s.communities.size() > MAX_RECORDS)
      zt::__zt_warning_failed("Unable to save all communities. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.communities.size()), MAX_RECORDS);
    count->formatted_set("%d", static_cast<int>(n));
    for (unsigned k = 0; k < n; ++k)
      if (zlb::configs::element* e = take(store, community_key(k)))
        e->formatted_set("i=%u;e=%u;c=%s;w=%u", s.communities[k].id, 1u, s.communities[k].name.c_str(),
                         s.communities[k].read_write ? 1u : 0u);
  }

  if (zlb::configs::element* count = take(store, NUM_USERS)) {
    if (s.users.size() > MAX_RECORDS) zt::__zt_warning_failed("Unable to save all users. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.users.size()), MAX_RECORDS);
    count->formatted_set("%d", static_cast<int>(n));
    for (unsigned k = 0; k < n; ++k)
      if (zlb::configs::element* e = take(store, user_key(k)))
        e->formatted_set("i=%u;e=%u;u=%s;a=%u;p=%u;w=%u", s.users[k].id, 1u, s.users[k].name.c_str(),
                         static_cast<unsigned>(s.users[k].auth), static_cast<unsigned>(s.users[k].priv),
                         s.users[k].read_write ? 1u : 0u);
  }
}

}  // namespace zt::qnv::snmp::config
