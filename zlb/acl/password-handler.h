// Stores of one password digest: fixed, or kept in the configuration store
// under "uid-N" so that it survives a reboot.
#pragma once

#include "zlb/os/mutex.h"

#include <atomic>
#include <memory>
#include <string>

namespace zlb::configs {
class agent;
class element;
}  // namespace zlb::configs

namespace zlb::acl {

// Characters of a digest, and the buffer that holds one with its NUL.
inline constexpr unsigned DIGEST_LENGTH = 32;
inline constexpr unsigned DIGEST_BUFFER = DIGEST_LENGTH + 1;

class password_handler {
 public:
  // Copies the digest and its NUL into out (at least 33 characters). A value
  // longer than a digest is no digest and reads as empty.
  virtual bool get_password(char* out) = 0;
  virtual bool set_password(const char* digest) = 0;
  // Uptime second of the last successful set_password, 0 if never.
  virtual unsigned long LastTimePasswordChanged() = 0;
  virtual ~password_handler() = default;
};

class config_pw_handler : public password_handler {
 public:
  // The key of user uid's element, "uid-N".
  static std::string element_key(unsigned uid);
  // Inserts the element "uid-N" with the default digest into the store.
  config_pw_handler(zlb::configs::agent& store, unsigned uid, const char* default_digest);
  ~config_pw_handler() override;

  bool get_password(char* out) override;
  bool set_password(const char* digest) override;
  unsigned long LastTimePasswordChanged() override;

 private:
  zlb::os::mutex lock_;  // the element is read and changed from login threads
  std::unique_ptr<zlb::configs::element> element_;
  std::atomic<unsigned long> changed_{0};
};

class fixed_pw_handler : public password_handler {
 public:
  // Keeps a copy of at most 35 characters.
  explicit fixed_pw_handler(const char* digest);

  bool get_password(char* out) override;
  bool set_password(const char*) override { return false; }
  unsigned long LastTimePasswordChanged() override { return 0; }

 private:
  char digest_[36];
};

}  // namespace zlb::acl
