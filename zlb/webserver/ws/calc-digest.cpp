// The Digest response expected from a user of the core library, made from
// the user's stored digest (the HA1 of RFC 2617) rather than a password.
#include <string>

#include "zlb/acl/users.h"
#include "zlb/webserver/ws/credentials.h"

namespace {

std::string md5_hex(const std::string& text) {
  zlb::md5::sum sum;
  sum.append(text.data(), static_cast<int>(text.size()));
  char out[33];
  sum.finish(out, sizeof(out));
  return out;
}

}  // namespace

namespace zlb::web {

void calc_digest(websRec* wp, unsigned user_id, std::string& result) {
  result.clear();
  std::string ha1;
  // An empty stored digest belongs to a disabled user: nothing may match it.
  if (!zlb::acl::get_password(user_id, ha1) || ha1.empty()) return;
  if (wp->digestUri == nullptr) return;
  const std::string ha2 = md5_hex(std::string(websGetVar(wp, "REQUEST_METHOD", "")) + ":" + wp->digestUri);
  std::string response;
  if (wp->digestQop != nullptr) {
    if (wp->digestNonce == nullptr || wp->digestNc == nullptr || wp->digestCnonce == nullptr) return;
    response = md5_hex(ha1 + ":" + wp->digestNonce + ":" + wp->digestNc + ":" + wp->digestCnonce + ":" +
                       wp->digestQop + ":" + ha2);
  } else {
    if (wp->digestNonce == nullptr) return;
    response = md5_hex(ha1 + ":" + wp->digestNonce + ":" + ha2);
  }
  result = response;
}

}  // namespace zlb::web
