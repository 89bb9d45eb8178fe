// Reading and writing the SNMP service's elements.
#include "monitor/snmp/snmp-config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zlb/configs/field-table.h"
#include "zlb/configs/lookup.h"
#include "zlb/log/report.h"

namespace zt::qnv::snmp::config {

namespace {

// Moves the SNMP settings between the store's text elements and the service's registry. Each kind
// of record has a struct whose fields() table ties letters to its members, and the same table
// serves for reading and for writing. Elements must be created before they are read: first the
// base elements with the counts, then as many records as the counts call for. Reading passes
// users, communities, settings and trap sinks to the service, while saving works from one snapshot
// and numbers each list from 0. The counts are limited to MAX_RECORDS in both directions.
constexpr const char* CONF = "snmp-conf";
constexpr const char* NUM_TRAPSINKS = "snmp-num-trapsinks";
constexpr const char* NUM_COMMUNITIES = "snmp-num-communities";
constexpr const char* NUM_USERS = "snmp-num-users";

std::string trapsink_key(unsigned i) { return "snmp-trapsink-" + std::to_string(i); }
std::string community_key(unsigned i) { return "snmp-communities-" + std::to_string(i); }
std::string user_key(unsigned i) { return "snmp-users-" + std::to_string(i); }

// Leading blanks are skipped, text without digits gives 0, and a number too large gives the
// greatest unsigned long. A minus sign is accepted and wraps, so "-1" also gives the greatest
// value.
unsigned long number(const char* text) { return std::strtoul(text, nullptr, 10); }

// An identifier of a community or user: one past 32 bits is none (0).
zlb::configs::field identifier(char letter, unsigned long& member) {
  // The field refers to the caller's member, so the table must not outlive the record or be used
  // after the record has moved.
  return zlb::configs::other(
      letter,
      [&member](const char* v) {
        member = number(v);
        // The test comes before the readers cast to unsigned. Without it 4294967299 would turn
        // into 3 and could replace the entry that really has identifier 3.
        if (member > 0xFFFFFFFFUL) member = 0;
      },
      [&member] { return std::to_string(member); });
}

// "snmp-conf": read over the registry's settings as they stand, so that a
// letter the record lacks leaves its setting. o and w, the communities by
// name, are of the older form and never written.
struct settings_record {
  Service::Snapshot s;
  std::string older_public, older_private;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    // The order here is the order in which a save writes the letters: c, v, a, b, i, l. A record
    // may hold them in another order when read.
    return {text('c', s.contact),
            flag('v', s.v12c_enabled),
            unsigned_number('a', s.public_cid),
            unsigned_number('b', s.private_cid),
            flag('i', s.use_loopback),
            text('l', s.location),
            other('o', [this](const char* v) { older_public = v; }, nullptr),
            other('w', [this](const char* v) { older_private = v; }, nullptr)};
  }
};

// "snmp-trapsink-<n>": read into the destination, written from the
// registry's text of it.
struct sink_record {
  // Filled by reading only; a save leaves it alone and uses the address text below.
  zlb::tcpip::address destination;
  std::string address;
  unsigned long port = 0;
  // Tells a record without p from one with p=0 or an empty p; only in the latter cases is the
  // destination's port set.
  bool has_port = false;
  std::string community;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {other(
                'a', [this](const char* v) { destination.set_address(v); }, [this] { return address; }),
            other(
                'p',
                [this](const char* v) {
                  port = number(v);
                  has_port = true;
                },
                [this] { return std::to_string(port); }),
            text('c', community)};
  }
};

// "snmp-communities-<n>".
struct community_record {
  unsigned long id = 0;
  // Handed to the registry when read, but the save puts true here, so a record read with e=0 is
  // written back with e=1.
  bool enabled = false;
  std::string name;
  bool read_write = false;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {identifier('i', id), flag('e', enabled), text('c', name), flag('w', read_write)};
  }
};

// "snmp-users-<n>": a type the registry does not know makes the record
// invalid. No pass phrase is part of it.
struct user_record {
  unsigned long id = 0;
  bool enabled = false;
  std::string name;
  // Type 0 is what a record without the letter a gets, and likewise for p below.
  v3auth::AuthenticationType auth = v3auth::AuthenticationType(0);
  v3auth::PrivacyType priv = v3auth::PrivacyType(0);
  bool read_write = false;
  // Starts true and is only ever cleared, so one unknown type spoils the record even if a later
  // letter is good.
  bool valid = true;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {identifier('i', id),
            flag('e', enabled),
            text('u', name),
            other(
                'a',
                [this](const char* v) {
                  if (!v3auth::ConvertAuthenticationType(static_cast<int>(number(v)), auth)) valid = false;
                },
                [this] { return std::to_string(static_cast<unsigned>(auth)); }),
            other(
                'p',
                [this](const char* v) {
                  if (!v3auth::ConvertPrivacyType(static_cast<int>(number(v)), priv)) valid = false;
                },
                [this] { return std::to_string(static_cast<unsigned>(priv)); }),
            flag('w', read_write)};
  }
};

// The stored count; a negative or unreadable one counts as none.
unsigned stored_count(const zlb::configs::element& e) {
  // Empty text, as in a newly created count, and text such as "bad" both give 0.
  long n = std::strtol(e.peek(), nullptr, 10);
  // The cap keeps the cast from wrapping: on a 64-bit long, 4294967297 would otherwise become 1.
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, 0x7FFFFFFF)) : 0;
}

// The count of a list, warned of when above the limit; 0 without its element.
unsigned list_count(zlb::configs::agent& store, const char* key, const char* warning, bool& present) {
  zlb::configs::element* e = store.get(key);
  // Lets the caller tell a missing element from a count of 0, since both return 0.
  present = e != nullptr;
  if (e == nullptr) return 0;
  const unsigned count = stored_count(*e);
  if (count > MAX_RECORDS) zt::__zt_warning_failed(warning);
  // Too large a count does not refuse the list: 12 gives the warning and the first ten records are
  // still used.
  return std::min(count, MAX_RECORDS);
}

// The function passed as key turns an index into the element's name, so one loop serves all three
// lists.
bool create_list(zlb::configs::agent& store, const char* count_key, const char* warning,
                 std::string (*key)(unsigned)) {
  bool present = false;
  const unsigned n = list_count(store, count_key, warning, present);
  // Only a missing count is a failure; a count of 0 makes no records and returns true.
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
      // A gap in the list costs only that record; the later ones are still read.
      continue;
    }
    // A new record for each element, so a letter missing here takes its default and not the
    // previous user's value.
    user_record r;
    zlb::configs::read_fields(*e, r.fields());
    if (r.valid) {
      // An entry can still be refused by the registry, for example privacy without authentication.
      // The result is ignored so that the remaining users are read.
      service.StoreExistingUser(static_cast<unsigned>(r.id), r.enabled, r.name, r.read_write, r.auth, r.priv);
    } else {
      // The name is cut at 100 characters, so the longest line is 24 + 11 + 6 + 100 = 141
      // characters and the end mark, which fits.
      char line[160];
      std::snprintf(line, sizeof line, "Unable to load User: ID %d Name %.100s", static_cast<int>(r.id),
                    r.name.c_str());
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
    community_record r;
    zlb::configs::read_fields(*e, r.fields());
    // The record has no validity flag of its own. A missing or oversized identifier arrives as 0,
    // and the registry turns it down with its own warning.
    service.StoreExistingCommunity(static_cast<unsigned>(r.id), r.enabled, r.name, r.read_write);
  }
}

// The community of that name, added in that role when there is none.
unsigned take_over(Service& service, const std::string& name, bool read_write) {
  unsigned cid = service.CIDByName(name);
  // Identifier 0 means that no community has the name. One that exists is used as it is, and
  // read_write counts only for a new one.
  return cid != 0 ? cid : service.AddCommunity(name, read_write);
}

void read_settings(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* e = store.get(CONF);
  if (e == nullptr) return;
  settings_record r{service.TakeSnapshot(), {}, {}};
  zlb::configs::read_fields(*e, r.fields());
  service.Contact(r.s.contact);
  service.Location(r.s.location);
  service.V12cEnabled(r.s.v12c_enabled);
  service.UseLoopback(r.s.use_loopback);
  // The identifiers are looked up among the communities already registered, so read_communities
  // has to run before this.
  service.PublicCommunity(r.s.public_cid);
  service.PrivateCommunity(r.s.private_cid);
  // A record of the older form names its communities instead.
  if (!service.HasPrivateCommunity() && !r.older_private.empty())
    service.PrivateCommunity(take_over(service, r.older_private, true));
  // A community already chosen through a wins over the name in o. This comes after the private
  // one, so when both are new the private community gets the lower identifier.
  if (!service.HasPublicCommunity() && !r.older_public.empty())
    service.PublicCommunity(take_over(service, r.older_public, false));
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
    sink_record r;
    zlb::configs::read_fields(*e, r.fields());
    // Without p the destination keeps the port it was built with.
    if (r.has_port) r.destination.set_port(static_cast<int>(r.port));
    service.AddTrapSink(r.destination, r.community);
  }
}

// Returns null after a failed assertion. The callers test for that and skip only the part
// concerned, so the rest of the save goes on.
zlb::configs::element* take(zlb::configs::agent& store, const std::string& key) {
  zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, key, "");
  return ZT_ASSERT(e != nullptr) ? e : nullptr;
}

}  // namespace

// Has to run before CreateDynamicElements, which asserts that the counts exist. A new count is
// empty and so stands for no records.
void CreateBaseElements(zlb::configs::agent& store) {
  for (const char* key : {CONF, NUM_TRAPSINKS, NUM_USERS, NUM_COMMUNITIES})
    zlb::configs::GetOrCreateElement(store, key, "");
}

void CreateDynamicElements(zlb::configs::agent& store) {
  // A missing count ends the work here, so without the trap sinks' count neither users nor
  // communities get records.
  if (!create_list(store, NUM_TRAPSINKS, "Number of trap sinks exceeds maximum allowed", trapsink_key)) return;
  if (!create_list(store, NUM_USERS, "Number of users exceeds maximum allowed", user_key)) return;
  create_list(store, NUM_COMMUNITIES, "Number of communities exceeds maximum allowed", community_key);
}

void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service) {
  read_users(store, service);
  // Communities come before the settings, because the settings choose the public and private
  // community among them.
  read_communities(store, service);
  read_settings(store, service);
  read_trap_sinks(store, service);
}

void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service) {
  // One copy serves the whole save, so counts, records and the a and b identifiers all describe
  // the same state even if the registry changes meanwhile.
  const Service::Snapshot s = service.TakeSnapshot();

  if (zlb::configs::element* e = take(store, CONF)) {
    settings_record r{s, {}, {}};
    zlb::configs::write_fields(*e, r.fields());
  }

  if (zlb::configs::element* count = take(store, NUM_TRAPSINKS)) {
    if (s.sinks.size() > MAX_RECORDS) zt::__zt_warning_failed("Unable to save all trap sinks. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.sinks.size()), MAX_RECORDS);
    // Must be read before the next line overwrites it, as it tells how many old records there are
    // to clear. It is not limited to MAX_RECORDS, so leftovers beyond the limit are covered too.
    const unsigned old = stored_count(*count);
    count->formatted_set("%d", static_cast<int>(n));
    // Runs over the longer of the two lists. With 5 stored and 3 left, indexes 0 to 2 are written
    // and 3 and 4 deleted.
    for (unsigned i = 0; i < std::max(old, n); ++i) {
      if (i < n) {
        if (zlb::configs::element* e = take(store, trapsink_key(i))) {
          sink_record r;
          r.address = s.sinks[i].address;
          r.port = s.sinks[i].port;
          r.community = s.sinks[i].community;
          zlb::configs::write_fields(*e, r.fields());
        }
      } else if (zlb::configs::element* e = store.get(trapsink_key(i))) {
        // Looked up with get and not with take, which would create a missing record just to delete
        // it.
        zlb::configs::delete_element(e);
      }
    }
  }

  if (zlb::configs::element* count = take(store, NUM_COMMUNITIES)) {
    if (s.communities.size() > MAX_RECORDS)
      zt::__zt_warning_failed("Unable to save all communities. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.communities.size()), MAX_RECORDS);
    count->formatted_set("%d", static_cast<int>(n));
    // The index k gives only the key. The identifier is stored inside the record, so the list
    // stays dense while identifiers may have gaps.
    for (unsigned k = 0; k < n; ++k)
      if (zlb::configs::element* e = take(store, community_key(k))) {
        // The values are matched to the members by position, so a change to the struct's order
        // must be made here as well.
        community_record r{s.communities[k].id, true, s.communities[k].name, s.communities[k].read_write};
        zlb::configs::write_fields(*e, r.fields());
      }
  }

  if (zlb::configs::element* count = take(store, NUM_USERS)) {
    if (s.users.size() > MAX_RECORDS) zt::__zt_warning_failed("Unable to save all users. Maximum limit exceeded");
    const unsigned n = std::min<unsigned>(static_cast<unsigned>(s.users.size()), MAX_RECORDS);
    count->formatted_set("%d", static_cast<int>(n));
    for (unsigned k = 0; k < n; ++k)
      if (zlb::configs::element* e = take(store, user_key(k))) {
        const Service::Snapshot::User& u = s.users[k];
        // The last member, valid, is not given and stays true; writing does not look at it.
        user_record r{u.id, true, u.name, u.auth, u.priv, u.read_write};
        zlb::configs::write_fields(*e, r.fields());
      }
  }
}

}  // namespace zt::qnv::snmp::config
