// Reading and writing the e-mail service's elements.
#include "monitor/system/email-config.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zlb/configs/lookup.h"
#include "zlb/configs/field-table.h"
#include "zlb/log/report.h"

namespace zt::qnv::email::config {

namespace {

// Moves the mail settings and the recipient list between the store's text records and the running
// Service. Loading takes "email" when it holds anything and the older pair otherwise, then the
// recipients, and last has the Service write the mail program's file; a failed settings step ends
// the load before the list is touched. Saving fills all the forms from the same settings object.
// The field tables tie each record letter to a member of a local object, so one table serves both
// reading and writing.
constexpr const char* EMAIL = "email";
constexpr const char* BASIC_PARAMS = "email-basic-params";
constexpr const char* AUTH_PARAMS = "email-auth-params";
constexpr const char* ENTRIES = "email-addr-entries";
// Every recipient record is written in this version; it is not read.
constexpr int ENTRY_VERSION = 1;

// Keys count from 0: a stored count of 3 stands for email-addr-0 to email-addr-2.
std::string entry_key(unsigned i) { return "email-addr-" + std::to_string(i); }

// The stored count; a negative or unreadable one counts as none.
unsigned stored_count(zlb::configs::element& e) {
  // strtol stops at the first character that is no digit, so "12abc" gives 12 and an empty text 0.
  // The cap keeps a huge number within an unsigned.
  long n = std::strtol(e.peek(), nullptr, 10);
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, 0x7FFFFFFF)) : 0;
}

// Only reports; the callers limit the count themselves.
void warn_too_many(unsigned count) {
  if (count >= MAX_DISTRIBUTIONS) zt::__zt_warning_failed("Number of distributions exceeds maximum allowed");
}

// The service's settings as the records hold them: "email"
// "f=%s;h=%s;p=%d;t=%d;c=%d;a=%d;u=%s;x=%s" (the password last), and as
// earlier releases wrote them, "email-basic-params" "f=%s;h=%s;p=%d" and
// "email-auth-params" "a=%d;u=%s;p=%s" (Plain or not; the password last,
// left out with TLS).
struct settings {
  std::string from;
  std::string host;
  unsigned port = Service::DEFAULT_SMTP_PORT;
  bool tls = false;
  bool check = false;
  // An int, not the enum, so that a number from the record can be checked before it is converted.
  int method = None;
  std::string user;
  std::string password;

  zlb::configs::field_table email_fields() {
    using namespace zlb::configs;
    return {text('f', from),  text('h', host),   unsigned_number('p', port, SMTP_PORTS), flag('t', tls),
            flag('c', check), number('a', method), text('u', user),                        text('x', password)};
  }
  zlb::configs::field_table basic_fields() {
    using namespace zlb::configs;
    return {text('f', from), text('h', host), unsigned_number('p', port, SMTP_PORTS)};
  }
  // The functions in this table capture the object itself, so the table may not outlive it. Here
  // 'p' is the password, while in basic_fields it is the port.
  zlb::configs::field_table auth_fields() {
    using namespace zlb::configs;
    // Any number but 0 means Plain here: a=2 is taken as Plain, whereas read_email refuses it.
    return {other(
                'a', [this](const char* v) { method = read_number(v) != 0 ? Plain : None; },
                [this] { return std::string(method == Plain ? "1" : "0"); }),
            text('u', user),
            other(
                'p', [this](const char* v) { password = v; }, [this] { return tls ? std::string() : password; })};
  }
};

// A recipient, "l=%s;a=%s;e=%d;v=%d"; the version is written, never read.
struct recipient {
  std::string label;
  std::string address;
  // Tells a record without 'e' from one with e=0; both leave enabled false.
  // WriteConfigurationToAgent fills this struct by position, so the order of the members matters.
  bool has_enabled = false;
  bool enabled = false;

  zlb::configs::field_table fields() {
    using namespace zlb::configs;
    return {text('l', label), text('a', address),
            other(
                'e',
                [this](const char* v) {
                  has_enabled = true;
                  enabled = read_number(v) != 0;
                },
                [this] { return std::string(enabled ? "1" : "0"); }),
            other(
                'v', [](const char*) {}, [] { return std::to_string(ENTRY_VERSION); })};
  }
};

// The settings in the record of "email"; false when the method is invalid
// (after the two lines saying so).
bool read_email(zlb::configs::element& e, Service& service) {
  // The sender and the TLS flags stay as they are unless the record has them.
  settings r;
  r.from = service.FromAddress();
  r.tls = service.TLS();
  r.check = service.TLSCertCheck();
  zlb::configs::read_fields(e, r.email_fields(), 'x');
  service.FromAddress(r.from);
  service.TLS(r.tls);
  service.TLSCertCheck(r.check);
  AuthenticationMethod m = None;
  // With a=2, for instance, the function ends here: the sender and the TLS flags above are already
  // set, but the server, the credentials, the list and the mail program's file stay as they were.
  if (!ConvertAuthenticationMethod(r.method, m)) {
    std::cout << "Email: Config: Invalid authentication method." << std::endl;
    std::cout << "               Configuration aborted for security reasons" << std::endl;
    return false;
  }
  // Without a host the service keeps its server and its port, even if the record names a port.
  if (!r.host.empty()) service.SmtpServer(r.host, r.port);
  // Plain with no password in the record and an unchanged user keeps the password the service
  // already has.
  service.ConfigureAuthentication(m, r.user, r.password);
  return true;
}

// The older two records; false when one of them is missing.
bool read_older_forms(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* basic = store.get(BASIC_PARAMS);
  if (!ZT_ASSERT(basic != nullptr)) return false;
  settings r;
  // Preset from the service, so a record without 'f' puts the same sender back.
  r.from = service.FromAddress();
  zlb::configs::read_fields(*basic, r.basic_fields());
  if (!r.host.empty()) service.SmtpServer(r.host, r.port);
  service.FromAddress(r.from);

  zlb::configs::element* auth = store.get(AUTH_PARAMS);
  if (!ZT_ASSERT(auth != nullptr)) return false;
  zlb::configs::read_fields(*auth, r.auth_fields(), 'p');
  if (r.method == Plain)
    service.ConfigureAuthentication(Plain, r.user, r.password);
  else
    service.ConfigureAuthentication(None, "", "");
  // Releases that wrote these knew no TLS.
  service.TLS(false);
  service.TLSCertCheck(false);
  return true;
}

void read_list(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* entries = store.get(ENTRIES);
  if (!ZT_ASSERT(entries != nullptr)) return;
  const unsigned count = stored_count(*entries);
  warn_too_many(count);
  // Held from the clearing to the last entry, so another thread that takes this mutex never meets
  // a half-filled list.
  zlb::os::mutex_guard g(service.DistributionListMutex());
  service.ClearDistributionList();
  // A stored count of 700 reads records 0 to 499.
  for (unsigned i = 0; i < std::min(count, MAX_DISTRIBUTIONS); ++i) {
    zlb::configs::element* e = store.get(entry_key(i));
    // A gap shifts the later recipients down: if email-addr-1 is missing, email-addr-2 becomes
    // entry 1, and the next save writes it under that number.
    if (e == nullptr) {
      zt::__zt_warning_failed("Unable to read a distribution configuration element");
      continue;
    }
    recipient entry;
    zlb::configs::read_fields(*e, entry.fields());
    // An element still at its empty default lands here and is dropped without a message.
    if (!entry.has_enabled && entry.label.empty() && entry.address.empty()) continue;
    // Kept all the same; one without its flag stays disabled.
    if (!entry.has_enabled || entry.label.empty() || entry.address.empty())
      std::cout << "Email: Config: Invalid configuration detected." << std::endl;
    service.AddDistributionEntry(entry.label, entry.address, entry.enabled);
  }
}

}  // namespace

void CreateBaseElements(zlb::configs::agent& store) {
  // The empty default matters for "email": it is what sends ConfigureServiceFromAgent to the older
  // records.
  for (const char* key : {EMAIL, BASIC_PARAMS, AUTH_PARAMS, ENTRIES}) zlb::configs::GetOrCreateElement(store, key, "");
}

// Needs the count already loaded into its element; while that is empty the count is 0 and no
// recipient element is made.
void CreateDynamicElements(zlb::configs::agent& store) {
  zlb::configs::element* entries = store.get(ENTRIES);
  if (entries == nullptr) return;
  const unsigned count = std::min(stored_count(*entries), MAX_DISTRIBUTIONS);
  for (unsigned i = 0; i < count; ++i) zlb::configs::GetOrCreateElement(store, entry_key(i), "");
}

void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* e = store.get(EMAIL);
  if (!ZT_ASSERT(e != nullptr)) return;
  // Once a save has filled "email", the older records are no longer read, even though they are
  // still written.
  if (*e->peek() != '\0') {
    if (!read_email(*e, service)) return;
  } else if (!read_older_forms(store, service)) {
    return;
  }
  read_list(store, service);
  service.BuildConfigurationFile();
}

void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service) {
  settings r;
  r.from = service.FromAddress();
  r.host = service.SmtpServerUri();
  r.port = service.SmtpServerPort();
  r.tls = service.TLS();
  r.check = service.TLSCertCheck();
  r.method = static_cast<int>(service.AuthMethod());
  r.user = service.Username();
  r.password = service.Password();
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, EMAIL, ""); ZT_ASSERT(e != nullptr))
    zlb::configs::write_fields(*e, r.email_fields());
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, BASIC_PARAMS, ""); ZT_ASSERT(e != nullptr))
    zlb::configs::write_fields(*e, r.basic_fields());
  // With TLS on, the password field of this record goes out empty; "email" still carries the
  // password.
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, AUTH_PARAMS, ""); ZT_ASSERT(e != nullptr))
    zlb::configs::write_fields(*e, r.auth_fields());

  // Keeps the count and the entries fetched by index valid until the last one is written.
  zlb::os::mutex_guard g(service.DistributionListMutex());
  const unsigned count = service.DistributionListCount();
  warn_too_many(count);
  const unsigned n = std::min(count, MAX_DISTRIBUTIONS);
  zlb::configs::element* entries = zlb::configs::GetOrCreateElement(store, ENTRIES, "");
  // Read before the new count replaces it, as it is the only trace of how many records the last
  // save left. From 5 recipients down to 3, the loop writes 0 to 2 and deletes 3 and 4.
  const unsigned old = stored_count(*entries);
  entries->formatted_set("%d", static_cast<int>(n));
  for (unsigned i = 0; i < std::max(old, n); ++i) {
    zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, entry_key(i), "");
    if (i < n) {
      // Not null: i is below the count, and the mutex is still held.
      const DistributionEntry& d = *service.DistributionEntry(i);
      recipient entry{d.Name(), d.Address(), true, d.Enabled()};
      zlb::configs::write_fields(*e, entry.fields());
    } else {
      ZT_ASSERT(zlb::configs::delete_element(e));
    }
  }
}

void DeleteElements(zlb::configs::agent& store) {
  for (const char* key : {EMAIL, BASIC_PARAMS, AUTH_PARAMS, ENTRIES}) zlb::configs::delete_element(store.get(key));
  // Tries all 500 possible keys, since the element with the count has just been deleted.
  for (unsigned i = 0; i < MAX_DISTRIBUTIONS; ++i) zlb::configs::delete_element(store.get(entry_key(i)));
}

}  // namespace zt::qnv::email::config
