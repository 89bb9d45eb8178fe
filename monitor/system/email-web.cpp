// The e-mail settings' page area.
#include "monitor/system/email-web.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/shell-escape.h"
#include "monitor/system/email-config.h"
#include "zlb/configs/tokenise.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv::email::web {

namespace {

using zt::qnv::web::check_argc_min;

// Results the handlers give to the page in place of a value: 0 for a change that was made,
// negative numbers for a call that was refused.
constexpr int DONE = 0;
constexpr int NO_ENTRY = -10;
constexpr int UNKNOWN_FIELD = -11;
constexpr int UNKNOWN_DEST_ITEM = -12;
constexpr int UNKNOWN_ITEM = -13;
// "set-smtp-server" with a port the mail program cannot reach: outside
// config::SMTP_PORTS, kept with the record's field. Nothing is changed.
constexpr int BAD_SERVER = -14;
// Covers an unknown method number as well as a user name or password that cannot be stored, so the
// page cannot tell which of them was wrong.
constexpr int BAD_AUTHENTICATION = -15;

// Field lengths and filters of the typed texts.
constexpr int LABEL_MAX = 30, ADDRESS_MAX = 120, SENDER_MAX = 80, SERVER_MAX = 80, CREDENTIAL_MAX = 80;

using zt::qnv::web::is;
using zt::qnv::web::number;

// A typed text after the field's filter (the words of a call are the
// request's; the filter works on a copy).
std::string filtered(const char* text, int max, zt::qnv::web::filter_types filter) {
  // The extra element takes the terminating null into the copy, so "abc" becomes four characters
  // and the filter gets a complete C string. The text must not be null, as strlen reads it.
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  return zt::qnv::web::trim_and_filter(copy.data(), max, filter);
}

// Returns 1 for refusals too. The outcome of a call is in the result that was set, not in the
// return value.
int answer(zlb::web::request& r, int value) {
  r.set_result(value);
  return 1;
}
int answer(zlb::web::request& r, const std::string& text) {
  r.set_result(text, true);
  return 1;
}

// The words count from "dest" itself: argv[1] is the field and argv[2] the index. "size" needs no
// index, so the third word is asked for only after it.
int get_dest(zlb::web::request& r, int argc, const char** argv, Service& s) {
  if (!check_argc_min(r, argc, argv, "email dest get", 2)) return 1;
  // Held until the answer is set, because the entry found below belongs to the list and another
  // request could delete it meanwhile.
  zlb::os::mutex_guard g(s.DistributionListMutex());
  if (is(argv[1], "size")) return answer(r, static_cast<int>(s.DistributionListCount()));
  if (!check_argc_min(r, argc, argv, "email dest get", 3)) return 1;
  const bool known = is(argv[1], "enabled") || is(argv[1], "label") || is(argv[1], "address");
  DistributionEntry* e = s.DistributionEntry(static_cast<unsigned>(number(argv[2])));
  // A missing entry is answered before an unknown field, so a wrong field name with a wrong index
  // gives NO_ENTRY.
  if (e == nullptr) return answer(r, NO_ENTRY);
  if (!known) return answer(r, UNKNOWN_FIELD);
  if (is(argv[1], "enabled")) return answer(r, e->Enabled() ? 1 : 0);
  return answer(r, is(argv[1], "label") ? e->Name() : e->Address());
}

int set_dest(zlb::web::request& r, int argc, const char** argv, Service& s) {
  using zt::qnv::web::filter_email;
  using zt::qnv::web::filter_text;
  if (!check_argc_min(r, argc, argv, "email dest set", 2)) return 1;
  const char* item = argv[1];
  // One lock covers the lookup and the change, so the index still means the same entry when it is
  // deleted or altered.
  zlb::os::mutex_guard g(s.DistributionListMutex());
  if (is(item, "add")) {
    // Five words: "dest", "add", the label, the address and the enabled flag, where any number but
    // 0 means enabled.
    if (!check_argc_min(r, argc, argv, "email dest add", 5)) return 1;
    s.AddDistributionEntry(filtered(argv[2], LABEL_MAX, filter_text), filtered(argv[3], ADDRESS_MAX, filter_email),
                           number(argv[4]) != 0);
    return answer(r, DONE);
  }
  const bool known = is(item, "delete") || is(item, "enabled") || is(item, "label") || is(item, "address");
  // Unlike in get_dest, the name is checked first, since the number of words needed depends on it:
  // three for a deletion, four with a new value.
  if (!known) return answer(r, UNKNOWN_DEST_ITEM);
  if (!check_argc_min(r, argc, argv, "email dest set", is(item, "delete") ? 3 : 4)) return 1;
  const unsigned index = static_cast<unsigned>(number(argv[2]));
  DistributionEntry* e = s.DistributionEntry(index);
  if (e == nullptr) return answer(r, NO_ENTRY);
  if (is(item, "delete"))
    s.DeleteDistributionEntry(index);
  else if (is(item, "enabled"))
    e->Enabled(number(argv[3]) != 0);
  else if (is(item, "label"))
    e->Name(filtered(argv[3], LABEL_MAX, filter_text));
  else
    e->Address(filtered(argv[3], ADDRESS_MAX, filter_email));
  return answer(r, DONE);
}

}  // namespace

// The first word selects the setting. For "dest" the words are passed on unshifted, which is why
// get_dest starts at argv[1].
int GetHandler(zlb::web::request& r, int argc, const char** argv, Service& s) {
  if (!check_argc_min(r, argc, argv, "email get", 1)) return 1;
  const char* item = argv[0];
  if (is(item, "dest")) return get_dest(r, argc, argv, s);
  if (is(item, "from")) return answer(r, s.FromAddress());
  if (is(item, "smtp-host")) return answer(r, s.SmtpServerUri());
  // The port is kept unsigned and answered as a signed number, so 4294967295, which a stored
  // record can produce, appears as -1.
  if (is(item, "smtp-port")) return answer(r, static_cast<int>(s.SmtpServerPort()));
  // Builds the list of choices as number, colon and name, each followed by a comma, so the last
  // one has a comma too. A new method must be added to this loop to be offered.
  if (is(item, "auth-enum")) {
    std::string text;
    for (AuthenticationMethod m : {None, Plain})
      text += std::to_string(static_cast<int>(m)) + ":" + AuthenticationMethodString(m) + ",";
    return answer(r, text + "\n");
  }
  if (is(item, "auth")) return answer(r, static_cast<int>(s.AuthMethod()));
  if (is(item, "tls")) return answer(r, s.TLS() ? 1 : 0);
  if (is(item, "tls-cert-check")) return answer(r, s.TLSCertCheck() ? 1 : 0);
  if (is(item, "user")) return answer(r, s.Username());
  // The page learns only whether a password is stored. No item of this handler returns the
  // password itself.
  if (is(item, "pass-set")) return answer(r, s.Password().empty() ? 0 : 1);
  return answer(r, UNKNOWN_ITEM);
}

int SetHandler(zlb::web::request& r, int argc, const char** argv, Service& s) {
  using zt::qnv::web::filter_email;
  using zt::qnv::web::filter_name;
  using zt::qnv::web::filter_none;
  if (!check_argc_min(r, argc, argv, "email set", 1)) return 1;
  const char* item = argv[0];
  // The only branch here that calls for the mail program's configuration file to be built. A page
  // asks for it after it has sent its settings.
  if (is(item, "rebuild-config")) {
    s.BuildConfigurationFile();
    return answer(r, DONE);
  }
  if (is(item, "dest")) return set_dest(r, argc, argv, s);
  if (is(item, "from")) {
    if (!check_argc_min(r, argc, argv, "email from", 2)) return 1;
    s.FromAddress(filtered(argv[1], SENDER_MAX, filter_email));
    return answer(r, DONE);
  }
  if (is(item, "set-smtp-server")) {
    if (!check_argc_min(r, argc, argv, "email set-smtp-server", 3)) return 1;
    long port = 0;
    // The port is checked before the server is touched, so a refused port leaves the old host in
    // place as well.
    if (!zt::qnv::web::number_in_range(argv[2], config::SMTP_PORTS.min, config::SMTP_PORTS.max, port))
      return answer(r, BAD_SERVER);
    s.SmtpServer(filtered(argv[1], SERVER_MAX, filter_name), static_cast<unsigned>(port));
    return answer(r, DONE);
  }
  if (is(item, "set-auth")) {
    if (!check_argc_min(r, argc, argv, "email set-auth", 4)) return 1;
    AuthenticationMethod method = None;
    // Numbers other than those of the known methods are refused here, before the user name and
    // password are looked at.
    if (!ConvertAuthenticationMethod(static_cast<int>(std::strtol(argv[1], nullptr, 10)), method))
      return answer(r, BAD_AUTHENTICATION);
    const std::string user = filtered(argv[2], CREDENTIAL_MAX, filter_none);
    // A ';' is allowed in the password but not in the user name: the password is the last field of
    // its record and is read to the end.
    const std::string password = filtered(argv[3], CREDENTIAL_MAX, filter_none);
    // Both reach the mail program's configuration file as they stand; the
    // user name is an item of the "email" record before others, where a ';'
    // or '=' would end it and add items of its own (another server).
    if (has_control_characters(user) || has_control_characters(password) || !zlb::configs::is_field_text(user))
      return answer(r, BAD_AUTHENTICATION);
    // An empty password with the same user name keeps the stored one, so a page that knows only
    // "pass-set" can leave the field blank.
    s.ConfigureAuthentication(method, user, password);
    return answer(r, DONE);
  }
  // Both switches take one number, where anything but 0 turns them on, and they share the message
  // about missing words.
  if (is(item, "tls") || is(item, "tls-cert-check")) {
    if (!check_argc_min(r, argc, argv, "email tls", 2)) return 1;
    if (is(item, "tls"))
      s.TLS(number(argv[1]) != 0);
    else
      s.TLSCertCheck(number(argv[1]) != 0);
    return answer(r, DONE);
  }
  return answer(r, UNKNOWN_ITEM);
}

}  // namespace zt::qnv::email::web
