// The URL handler that holds requests to the engine's user store, and the
// engine password. Every request is checked, the unit's own included;
// passwords are compared as digests.
#include <cstring>
#include <string>

#include "zlb/webserver/ws/credentials.h"
#include "zlb/webserver/ws/handler.h"
#include "zlb/webserver/ws/um.h"

namespace {

// Decides whether a request may go on to the next URL handler. websSecurityHandler looks up the
// access limit for the path, then checks HTTPS, the method, the user and the credentials in that
// order. It returns 0 to let the request pass and 1 once it has sent an answer itself. Basic and
// Digest logins both end in a comparison with the digest in the user store.
constexpr long NONCE_LIFETIME_MS = 300000;

char engine_password[WEBS_PASSWORD_MAX + 1] = "";
long denied = 0;
long errors = 0;

// Gathers the differences over the whole length instead of stopping at the first, so the time
// taken does not show how many characters agree.
bool same(const char* a, const char* b) {
  const std::size_t n = std::strlen(a);
  if (n != std::strlen(b)) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An empty result means that no digest could be made; callers treat that as a failed match.
std::string md5_text(const std::string& text) {
  char* m = websMD5(text.c_str());
  std::string out = m ? m : "";
  bfreeSafe(m);
  return out;
}

// The response a Digest client must send, from the stored digest (HA1).
std::string expected_response(websRec* wp, const std::string& ha1) {
  const std::string ha2 = md5_text(std::string(websGetVar(wp, "REQUEST_METHOD", "")) + ":" + wp->digestUri);
  if (wp->digestQop != nullptr) {
    // With qop the count and client nonce are part of the hash, so without them no response can
    // match. The caller has already checked the URI and nonce for null.
    if (wp->digestNc == nullptr || wp->digestCnonce == nullptr) return "";
    return md5_text(ha1 + ":" + wp->digestNonce + ":" + wp->digestNc + ":" + wp->digestCnonce + ":" +
                    wp->digestQop + ":" + ha2);
  }
  return md5_text(ha1 + ":" + wp->digestNonce + ":" + ha2);
}

int refuse(websRec* wp, int code, const char* message) {
  ++denied;
  websError(wp, code, "%s", message);
  return 1;
}

// Basic: the digest of the password given against the stored one.
bool basic_matches(const char* user, const char* stored, const char* password) {
  // The stored digest covers user, realm and password, so it stops matching if the realm changes.
  const std::string digest = md5_text(std::string(user) + ":" + websGetRealm() + ":" + password);
  return !digest.empty() && same(digest.c_str(), stored);
}

// Digest: for this request's URL, with a recent nonce of ours and a count
// not taken before.
bool digest_matches(websRec* wp, const char* stored) {
  if (wp->digestUri == nullptr || wp->url == nullptr || std::strcmp(wp->digestUri, wp->url) != 0) return false;
  if (wp->digestNonce == nullptr || wp->digestResponse == nullptr) return false;
  const long age = websNonceAge(wp->digestNonce);
  // 300000 ms is five minutes. An older nonce marks the login stale before the response is even
  // looked at.
  if (age < 0 || age > NONCE_LIFETIME_MS) {
    wp->flags |= WEBS_AUTH_STALE;
    return false;
  }
  const std::string expected = expected_response(wp, stored);
  if (expected.empty() || !same(expected.c_str(), wp->digestResponse)) return false;
  // The nonce is marked as used only after the response matched, so a wrong response does not use
  // up a count.
  if (!websNonceUse(wp->digestNonce, wp->digestQop != nullptr ? wp->digestNc : nullptr)) {
    // Sent before: the client that made it takes the fresh nonce.
    wp->flags |= WEBS_AUTH_STALE;
    return false;
  }
  return true;
}

}  // namespace

void websSetPassword(const char* password) {
  std::strncpy(engine_password, password ? password : "", WEBS_PASSWORD_MAX);
  // strncpy writes no terminator when the password fills the limit.
  engine_password[WEBS_PASSWORD_MAX] = '\0';
}

char* websGetPassword() { return bstrdup(engine_password); }

// Counts the answers sent through refuse; requests that merely lacked a name or password go to
// errors instead.
long websStatsAccessDenied() { return denied; }
long websStatsErrors() { return errors; }

int websSecurityHandler(websRec* wp, char*, char*, void*, char*, char* path, char*) {
  char* limit = umGetAccessLimit(path);
  if (limit == nullptr) return 0;
  const int secure = umGetAccessLimitSecure(limit);
  bfree(limit);
  if (secure > 0 && !(wp->flags & WEBS_SECURE)) {
    refuse(wp, 405, "Access Denied\nSecure access is required.");
    trace(3, "SEC: Non-secure access attempted on <%s>\n", path);
    return 1;
  }
  const int method = umGetAccessMethodForURL(path);
  // A path with AM_NONE answers like a missing page, whoever asks.
  if (method == AM_NONE) return refuse(wp, 404, "Page Not Found");
  const char* user = wp->userName;
  // A request that names a user is checked even where the method is AM_FULL.
  if (user != nullptr && *user) {
    if (!umUserExists(user)) {
      trace(3, "SEC: Unknown user <%s> attempted to access <%s>\n", user, path);
      return refuse(wp, 401, "Access Denied\nUnknown User");
    }
    if (!umUserCanAccessURL(user, path)) return refuse(wp, 403, "Access Denied\nProhibited User");
    // This copy must be wiped and freed below, so the branches set result instead of returning.
    char* stored = umGetUserPassword(user);
    int result = 0;
    if (wp->password != nullptr && !(wp->flags & WEBS_AUTH_DIGEST)) {
      if (stored == nullptr || !basic_matches(user, stored, wp->password)) {
        trace(3, "SEC: Password fail for user <%s>attempt to access <%s>\n", user, path);
        result = refuse(wp, 401, "Access Denied\nWrong Password");
      }
    } else if (wp->flags & WEBS_AUTH_DIGEST) {
      if (stored == nullptr || !digest_matches(wp, stored)) result = refuse(wp, 401, "Access Denied\nWrong Password");
    } else {
      // The flag makes websError challenge with Digest rather than Basic.
      if (method == AM_DIGEST) wp->flags |= WEBS_AUTH_DIGEST;
      ++errors;
      websError(wp, 401, "%s", "Access to this document requires a password");
      result = 1;
    }
    if (stored != nullptr) {
      std::memset(stored, 0, std::strlen(stored));
      bfree(stored);
    }
    return result;
  }
  if (method == AM_FULL) return 0;
  if (method == AM_DIGEST) wp->flags |= WEBS_AUTH_DIGEST;
  ++errors;
  websError(wp, 401, "%s", "Access to this document requires a User ID");
  return 1;
}

void websSecurityDelete() { websUrlHandlerDelete(websSecurityHandler); }
