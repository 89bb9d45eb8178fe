// The fixed and the stored digest of a user.
#include "zlb/acl/password-handler.h"

#include "zlb/configs/element.h"
#include "zlb/os/time.h"

#include <cstdio>
#include <cstring>

namespace zlb::acl {

namespace {

// Copies a digest into a 33-character buffer; anything longer than a digest
// (an edited or imported store) is not one and becomes empty.
void copy_digest(const char* value, char* out) {
  std::size_t n = strnlen(value, DIGEST_BUFFER);
  if (n > DIGEST_LENGTH) n = 0;
  std::memcpy(out, value, n);
  out[n] = '\0';
}

}  // namespace

std::string config_pw_handler::element_key(unsigned uid) {
  char key[24];
  std::snprintf(key, sizeof(key), "uid-%u", uid);
  return key;
}

config_pw_handler::config_pw_handler(zlb::configs::agent& store, unsigned uid, const char* default_digest)
    : element_(std::make_unique<zlb::configs::element>(store, element_key(uid), default_digest ? default_digest : "")) {}

config_pw_handler::~config_pw_handler() = default;

bool config_pw_handler::get_password(char* out) {
  zlb::os::mutex_guard g(lock_);
  copy_digest(element_->peek(), out);
  return true;
}

bool config_pw_handler::set_password(const char* digest) {
  zlb::os::mutex_guard g(lock_);
  if (!element_->set(digest)) return false;
  changed_ = zlb::os::uptime();
  return true;
}

unsigned long config_pw_handler::LastTimePasswordChanged() { return changed_; }

fixed_pw_handler::fixed_pw_handler(const char* digest) {
  std::snprintf(digest_, sizeof(digest_), "%.35s", digest ? digest : "");
}

bool fixed_pw_handler::get_password(char* out) {
  copy_digest(digest_, out);
  return true;
}

}  // namespace zlb::acl
