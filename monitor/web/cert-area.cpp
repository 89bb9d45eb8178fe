// The "cert" area: the certificate stores listed, edited and deleted, and the
// "scep" key that starts, cancels and follows an enrolment.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "monitor/arena.h"
#include "monitor/shell-escape.h"
#include "monitor/vpn/certificates.h"
#include "monitor/vpn/scep-manager.h"
#include "monitor/web/web-service.h"
#include "platform/clock.h"
#include "zlb/web/arguments.h"
#include "zlb/web/filters.h"

namespace zt::qnv {

namespace {

// Lets the web pages read and change the certificate stores, and passes the "scep" key on to the
// enrolment manager. Both handlers strip the first two words before passing it on, so the
// functions in namespace scep find their own key at index 0. Stores are looked up by index through
// the arena's manager, and its lock is held for as long as a store pointer is used. The handlers
// return true even when they refuse a request; the outcome is in the result set on it.
constexpr char const* GET_NAME = "certificates_get_handler";
constexpr char const* SET_NAME = "certificates_set_handler";
// Also the answer to an unknown key in the reading handler, once an index has been given; the
// changing handler uses UNKNOWN_KEY for that.
constexpr int BAD_INDEX = -10;
constexpr int UNKNOWN_KEY = -100;
constexpr int SCEP_UNKNOWN = -333;
// "start" and its values in order.
constexpr int START_WORDS = 17;
// The size the stores keep; the request itself is made at least 2048 bits.
constexpr unsigned START_KEY_BITS = 1024;

using zt::qnv::web::is;
using zt::qnv::web::number;

// A store index 0 to 3 from its decimal text, or -1.
int store_index(char const* text) {
  char* end = nullptr;
  const unsigned long i = std::strtoul(text, &end, 10);
  // The whole text must be a number: "" and "x" fail the first test, "2x" the second. "-1" is
  // accepted by strtoul but wraps to a huge value, so the range test refuses it.
  if (end == text || *end != '\0' || i >= static_cast<unsigned long>(Certificates::Manager::STORE_COUNT)) return -1;
  return static_cast<int>(i);
}

// What the page warns of a store, with the validity dates it is judged by;
// empty when nothing is amiss.
std::string warning(Certificates::CertificateStore const& s) {
  std::string text = s.ValidityWarning(zt::platform::current_clock().wall().tv_sec);
  if (text.empty()) return text;
  auto date = [](std::int64_t t) {
    char when[32];
    // The formatted time may end in a newline, which would break the one-line warning, so the end
    // is trimmed. Copying into a string also lets the text outlive the local buffer.
    std::string out = web::format_time(static_cast<std::time_t>(t), when, sizeof when);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  };
  return text + " (valid from " + date(s.notBefore) + " until " + date(s.notAfter) + ")";
}

}  // namespace

namespace scep {

// Acts on the words after "scep". The return value is 0 on every path; the page tells outcomes
// apart by the result: 0 for a missing or unknown key, 1 for a cancel, and a text for a start,
// empty when the request was accepted.
int WebSetHandler(zlb::web::request& r, int argc, char const** argv, arena& a) {
  char const* key = web::argument(argc, argv, 0);
  if (key == nullptr) {
    r.set_result(0);
    return 0;
  }
  if (is(key, "cancel")) {
    a.scep.CancelRequest();
    r.set_result(1);
    return 0;
  }
  if (!is(key, "start")) {
    r.set_result(0);
    return 0;
  }
  // Checked before any value is read, since the code below indexes up to argv[16] without further
  // tests.
  if (argc < START_WORDS) {
    std::cout << "SCEP: web supplied too few parameters" << std::endl;
    r.set_result("Bad parameter", true);
    return 0;
  }
  FingerprintType fp_type = FINGERPRINT_NONE;
  AlternateNameType alt_type = ALT_NAME_NONE;
  // The cap at 99 comes before the narrowing to unsigned. Without it, where long has 64 bits,
  // 4294967296 would become 0 and be taken for type 0.
  if (!ConvertFingerprintType(static_cast<unsigned>(std::min(number(argv[2]), 99ul)), fp_type) ||
      !ConvertAlternateNameType(static_cast<unsigned>(std::min(number(argv[12]), 99ul)), alt_type)) {
    std::cout << "SCEP: web supplied a bad parameter type" << std::endl;
    r.set_result("Bad parameter", true);
    return 0;
  }
  // No value may add a line to the request's or the enrolment's files.
  for (int i = 1; i < START_WORDS; ++i) {
    // Starts after the key and covers every word used below. A subject part such as "unit"
    // followed by a line break and "O=x" is refused here, before it can become a line of its own.
    if (has_control_characters(argv[i])) {
      std::cout << "SCEP: web supplied a bad parameter value" << std::endl;
      r.set_result("Bad parameter", true);
      return 0;
    }
  }
  // The order of the page's words is fixed by these indexes: 6 to 11 make up the subject, and 13
  // is the alternate name read according to the type in 12. A word added or moved on the page has
  // to be matched here and in START_WORDS.
  SCEPRequestParameters params(argv[1], fp_type, NormaliseFingerprint(argv[3]), number(argv[14]) != 0, argv[4],
                               static_cast<unsigned>(number(argv[5])),
                               BuildSubject(argv[6], argv[7], argv[8], argv[9], argv[10], argv[11]),
                               BuildAlternateNameString(alt_type, argv[13]), START_KEY_BITS,
                               static_cast<unsigned>(number(argv[15])), number(argv[16]) != 0);
  // Acceptance says only that the job was taken on. Its outcome is read later through
  // "last-request-status" and "last-request-message".
  if (!a.scep.CertificateRequest(params))
    r.set_result("Request already in progress", true);
  else
    r.set_result("", true);
  return 0;
}

int WebGetHandler(zlb::web::request& r, int argc, char const** argv, arena& a) {
  char const* key = web::argument(argc, argv, 0);
  // The key may be null when "scep" was the last word, so it is tested before each comparison, and
  // a missing key gets the same answer as an unknown one.
  if (key != nullptr && is(key, "last-request-status"))
    r.set_result(a.scep.StatusLastRequest());
  else if (key != nullptr && is(key, "last-request-message"))
    r.set_result(a.scep.MessageLastRequest(), true);
  else
    r.set_result(SCEP_UNKNOWN);
  return 0;
}

}  // namespace scep

namespace web {

bool service::certificates_get_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, GET_NAME, 2)) return true;
  char const* key = argv[1];
  // Handled before the store lock is taken, so following an enrolment does not wait for that lock
  // here.
  if (is(key, "scep")) {
    scep::WebGetHandler(r, argc - 2, argv + 2, arena_);
    return true;
  }
  Certificates::Manager& m = arena_.certificates;
  // Held until the handler returns, because the store pointers and the strings read through them
  // below belong to the manager.
  zlb::os::mutex_guard g(m.get_lock());
  // A store is in use when its pointer is not null. With stores at 0 and 2 the count is 2 and
  // "free" is 4 - 2 = 2.
  int count = 0;
  for (int i = 0; i < Certificates::Manager::STORE_COUNT; ++i)
    if (m.Certificate(i) != nullptr) ++count;
  if (is(key, "MaxCerts")) {
    r.set_result(Certificates::Manager::STORE_COUNT);
  } else if (is(key, "free")) {
    r.set_result(Certificates::Manager::STORE_COUNT - count);
  } else if (is(key, "valid-count")) {
    r.set_result(count);
  } else if (is(key, "enum")) {
    // Builds comma-separated pairs with the common name on both sides of the colon, such as
    // "A:A,B:B". Empty indexes are skipped, so a position in this list is not a store index.
    std::string out;
    for (int i = 0; i < Certificates::Manager::STORE_COUNT; ++i) {
      Certificates::CertificateStore* s = m.Certificate(i);
      if (s == nullptr) continue;
      if (!out.empty()) out += ",";
      out += s->commonName + ":" + s->commonName;
    }
    r.set_result(out, true);
  } else {
    // The remaining keys need an index. An unknown key without one is therefore answered as too
    // few words, not as BAD_INDEX.
    if (!check_argc_min(r, argc, argv, GET_NAME, 3)) return true;
    const int index = store_index(argv[2]);
    Certificates::CertificateStore* s = index < 0 ? nullptr : m.Certificate(index);
    char when[32];
    // The null test must come first, as every later branch reads the store. "valid" thus reports
    // only that the store exists; the dates are judged under "warning".
    if (s == nullptr)
      r.set_result(BAD_INDEX);
    else if (is(key, "valid"))
      r.set_result(1);
    else if (is(key, "issuer"))
      r.set_result(s->issuer, true);
    else if (is(key, "subject"))
      r.set_result(s->subject, true);
    else if (is(key, "common"))
      r.set_result(s->commonName, true);
    else if (is(key, "renew-days"))
      r.set_result(s->renewDaysBeforeExpiry);
    else if (is(key, "debug"))
      r.set_result(s->debug ? 1 : 0);
    else if (is(key, "scep-uri"))
      r.set_result(s->scepServerURI, true);
    else if (is(key, "start"))
      r.set_result(format_time(static_cast<std::time_t>(s->notBefore), when, sizeof when), true);
    else if (is(key, "end"))
      r.set_result(format_time(static_cast<std::time_t>(s->notAfter), when, sizeof when), true);
    else if (is(key, "warning"))
      r.set_result(warning(*s), true);
    else
      r.set_result(BAD_INDEX);
  }
  return true;
}

bool service::certificates_set_handler(zlb::web::request& r, int argc, char const** argv) {
  if (!check_argc_min(r, argc, argv, SET_NAME, 2)) return true;
  char const* key = argv[1];
  Certificates::Manager& m = arena_.certificates;
  if (is(key, "scep")) {
    scep::WebSetHandler(r, argc - 2, argv + 2, arena_);
  } else if (is(key, "delete")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 3)) return true;
    const int index = store_index(argv[2]);
    // A bad index is skipped and still answered with 0, unlike in "edit".
    if (index >= 0) m.DeleteCertificate(index);
    r.set_result(0);
  } else if (is(key, "edit")) {
    if (!check_argc_min(r, argc, argv, SET_NAME, 5)) return true;
    // Taken before the lookup and kept through the edit, so the pointer and the change fall under
    // one hold of the lock.
    zlb::os::mutex_guard g(m.get_lock());
    const int index = store_index(argv[2]);
    Certificates::CertificateStore* s = index < 0 ? nullptr : m.Certificate(index);
    if (s == nullptr) {
      r.set_result(BAD_INDEX);
      return true;
    }
    // The new values come as days, then the debug flag, where any number but 0 turns it on.
    s->EditConfigurationFile(static_cast<unsigned>(number(argv[3])), number(argv[4]) != 0);
    r.set_result(0);
  } else {
    r.set_result(UNKNOWN_KEY);
  }
  return true;
}

}  // namespace web

}  // namespace zt::qnv
