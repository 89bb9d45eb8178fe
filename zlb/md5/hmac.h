// HMAC-MD5 (RFC 2104): the keyed digest that RADIUS's Message-Authenticator
// carries (RFC 3579).
#pragma once

namespace zlb::md5 {

// The 16-octet HMAC-MD5 of the message under the key into out (at least 16
// octets). Keys longer than 64 octets are digested first, as RFC 2104 says.
void hmac(const unsigned char* key, int key_length, const unsigned char* message, int message_length,
          unsigned char out[16]);

}  // namespace zlb::md5
