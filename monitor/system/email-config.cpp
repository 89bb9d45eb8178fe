// Reading and writing the e-mail service's elements.
#include "monitor/system/email-config.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zlb/configs/lookup.h"
#include "zlb/configs/tokenise.h"
#include "zlb/log/report.h"

namespace zt::qnv::email::config {

namespace {

constexpr const char* EMAIL = "email";
constexpr const char* BASIC_PARAMS = "email-basic-params";
constexpr const char* AUTH_PARAMS = "email-auth-params";
constexpr const char* ENTRIES = "email-addr-entries";
// Every recipient record is written in this version; it is not read.
constexpr int ENTRY_VERSION = 1;

std::string entry_key(unsigned i) { return "email-addr-" + std::to_string(i); }

unsigned long number(const char* text) { return std::strtoul(text, nullptr, 10); }

// The stored count; a negative or unreadable one counts as none.
unsigned stored_count(zlb::configs::element& e) {
  long n = std::strtol(e.peek(), nullptr, 10);
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, 0x7FFFFFFF)) : 0;
}

void warn_too_many(unsigned count) {
  if (count >= MAX_DISTRIBUTIONS) zt::__zt_warning_failed("Number of distributions exceeds maximum allowed");
}

// The settings in the record of "email"; false when the method is invalid
// (after the two lines saying so).
bool read_email(zlb::configs::element& e, Service& service) {
  std::string host, user, password;
  unsigned long port = Service::DEFAULT_SMTP_PORT;
  long method = None;
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(e, ';', value, next, 'x')) {
    switch (key) {
      case 'f':
        service.FromAddress(value);
        break;
      case 'h':
        host = value;
        break;
      case 'p':
        port = number(value);
        break;
      case 't':
        service.TLS(number(value) != 0);
        break;
      case 'c':
        service.TLSCertCheck(number(value) != 0);
        break;
      case 'a':
        method = std::strtol(value, nullptr, 10);
        break;
      case 'u':
        user = value;
        break;
      case 'x':
        password = value;
        break;
      default:
        break;
    }
  }
  AuthenticationMethod m = None;
  if (method < 0 || method > 0x7FFFFFFF || !ConvertAuthenticationMethod(static_cast<int>(method), m)) {
    std::cout << "Email: Config: Invalid authentication method." << std::endl;
    std::cout << "               Configuration aborted for security reasons" << std::endl;
    return false;
  }
  if (!host.empty()) service.SmtpServer(host, static_cast<unsigned>(port));
  service.ConfigureAuthentication(m, user, password);
  return true;
}

// The older two records; false when one of them is missing.
bool read_older_forms(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* basic = store.get(BASIC_PARAMS);
  if (!ZT_ASSERT(basic != nullptr)) return false;
  std::string host;
  unsigned long port = Service::DEFAULT_SMTP_PORT;
  bool has_from = false;
  std::string from;
  char* value = nullptr;
  char* next = nullptr;
  while (char key = zlb::configs::tokenise_element(*basic, ';', value, next, 0)) {
    if (key == 'h') host = value;
    if (key == 'p') port = number(value);
    if (key == 'f') {
      from = value;
      has_from = true;
    }
  }
  if (!host.empty()) service.SmtpServer(host, static_cast<unsigned>(port));
  if (has_from) service.FromAddress(from);

  zlb::configs::element* auth = store.get(AUTH_PARAMS);
  if (!ZT_ASSERT(auth != nullptr)) return false;
  bool on = false;
  std::string user, password;
  value = next = nullptr;
  while (char key = zlb::configs::tokenise_element(*auth, ';', value, next, 'p')) {
    if (key == 'a') on = number(value) != 0;
    if (key == 'u') user = value;
    if (key == 'p') password = value;
  }
  if (on)
    service.ConfigureAuthentication(Plain, user, password);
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
  zlb::os::mutex_guard g(service.DistributionListMutex());
  service.ClearDistributionList();
  for (unsigned i = 0; i < std::min(count, MAX_DISTRIBUTIONS); ++i) {
    zlb::configs::element* e = store.get(entry_key(i));
    if (e == nullptr) {
      zt::__zt_warning_failed("Unable to read a distribution configuration element");
      continue;
    }
    std::string label, address;
    bool has_enabled = false, enabled = false;
    char* value = nullptr;
    char* next = nullptr;
    while (char key = zlb::configs::tokenise_element(*e, ';', value, next, 0)) {
      if (key == 'l') label = value;
      if (key == 'a') address = value;
      if (key == 'e') {
        has_enabled = true;
        enabled = number(value) != 0;
      }
    }
    if (!has_enabled && label.empty() && address.empty()) continue;
    // Kept all the same; one without its flag stays disabled.
    if (!has_enabled || label.empty() || address.empty())
      std::cout << "Email: Config: Invalid configuration detected." << std::endl;
    service.AddDistributionEntry(label, address, enabled);
  }
}

}  // namespace

void CreateBaseElements(zlb::configs::agent& store) {
  for (const char* key : {EMAIL, BASIC_PARAMS, AUTH_PARAMS, ENTRIES}) zlb::configs::GetOrCreateElement(store, key, "");
}

void CreateDynamicElements(zlb::configs::agent& store) {
  zlb::configs::element* entries = store.get(ENTRIES);
  if (entries == nullptr) return;
  const unsigned count = std::min(stored_count(*entries), MAX_DISTRIBUTIONS);
  for (unsigned i = 0; i < count; ++i) zlb::configs::GetOrCreateElement(store, entry_key(i), "");
}

void ConfigureServiceFromAgent(zlb::configs::agent& store, Service& service) {
  zlb::configs::element* e = store.get(EMAIL);
  if (!ZT_ASSERT(e != nullptr)) return;
  if (*e->peek() != '\0') {
    if (!read_email(*e, service)) return;
  } else if (!read_older_forms(store, service)) {
    return;
  }
  read_list(store, service);
  service.BuildConfigurationFile();
}

void WriteConfigurationToAgent(zlb::configs::agent& store, Service& service) {
  const std::string from = service.FromAddress(), host = service.SmtpServerUri(), user = service.Username(),
                    password = service.Password();
  const int port = static_cast<int>(service.SmtpServerPort());
  const int method = static_cast<int>(service.AuthMethod());
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, EMAIL, ""); ZT_ASSERT(e != nullptr))
    e->formatted_set("f=%s;h=%s;p=%d;t=%d;c=%d;a=%d;u=%s;x=%s", from.c_str(), host.c_str(), port,
                     service.TLS() ? 1 : 0, service.TLSCertCheck() ? 1 : 0, method, user.c_str(), password.c_str());
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, BASIC_PARAMS, ""); ZT_ASSERT(e != nullptr))
    e->formatted_set("f=%s;h=%s;p=%d", from.c_str(), host.c_str(), port);
  if (zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, AUTH_PARAMS, ""); ZT_ASSERT(e != nullptr))
    e->formatted_set("a=%d;u=%s;p=%s", method == Plain ? 1 : 0, user.c_str(),
                     service.TLS() ? "" : password.c_str());

  zlb::os::mutex_guard g(service.DistributionListMutex());
  const unsigned count = service.DistributionListCount();
  warn_too_many(count);
  const unsigned n = std::min(count, MAX_DISTRIBUTIONS);
  zlb::configs::element* entries = zlb::configs::GetOrCreateElement(store, ENTRIES, "");
  const unsigned old = stored_count(*entries);
  entries->formatted_set("%d", static_cast<int>(n));
  for (unsigned i = 0; i < std::max(old, n); ++i) {
    zlb::configs::element* e = zlb::configs::GetOrCreateElement(store, entry_key(i), "");
    if (i < n) {
      const DistributionEntry& d = *service.DistributionEntry(i);
      e->formatted_set("l=%s;a=%s;e=%d;v=%d", d.Name().c_str(), d.Address().c_str(), d.Enabled() ? 1 : 0,
                       ENTRY_VERSION);
    } else {
      ZT_ASSERT(zlb::configs::delete_element(e));
    }
  }
}

void DeleteElements(zlb::configs::agent& store) {
  for (const char* key : {EMAIL, BASIC_PARAMS, AUTH_PARAMS, ENTRIES}) zlb::configs::delete_element(store.get(key));
  for (unsigned i = 0; i < MAX_DISTRIBUTIONS; ++i) zlb::configs::delete_element(store.get(entry_key(i)));
}

}  // namespace zt::qnv::email::config
