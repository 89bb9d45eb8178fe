// Test helpers of the RADIUS client: replies made as a server makes them,
// and the attributes of a packet.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/system/security-radius-packets.h"
#include "zlb/md5/hmac.h"
#include "zlb/md5/sum.h"

namespace zt::qnv::security::radius::testing {

using octets = std::vector<unsigned char>;

struct attribute {
  unsigned char type;
  octets value;
};

inline octets attr(unsigned char type, octets value) {
  octets out{type, static_cast<unsigned char>(value.size() + 2)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline octets md5_of(const octets& data) {
  zlb::md5::sum s;
  s.append(data.data(), static_cast<int>(data.size()));
  octets out(16);
  s.finish(out.data(), 16);
  return out;
}

struct reply_options {
  unsigned char code = ACCESS_ACCEPT;
  std::string secret;                // of the Response Authenticator
  std::string authenticator_secret;  // of the Message-Authenticator; empty: none
  int length_field_adjust = 0;       // the length field off the octets sent
  octets trailing;                   // octets after those the length field counts

  reply_options& with_code(unsigned char c) {
    code = c;
    return *this;
  }
  reply_options& with_message_authenticator(std::string s) {
    authenticator_secret = std::move(s);
    return *this;
  }
  reply_options& with_length_adjust(int n) {
    length_field_adjust = n;
    return *this;
  }
  reply_options& with_trailing(octets t) {
    trailing = std::move(t);
    return *this;
  }
};

// A reply whose Response Authenticator is made with the secret.
inline reply_options signed_by(std::string secret) {
  reply_options o;
  o.secret = std::move(secret);
  return o;
}

// A reply to a request with the given Request Authenticator, as a server
// builds it: attributes (after a Message-Authenticator when asked for), the
// Response Authenticator over what the length field counts.
inline octets make_reply(const octets& request_authenticator, const std::vector<octets>& attributes,
                         const reply_options& o) {
  octets body;
  if (!o.authenticator_secret.empty()) {
    octets zero(16, 0);
    body = attr(MESSAGE_AUTHENTICATOR, zero);
  }
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  const int length = HEADER_LENGTH + static_cast<int>(body.size()) + o.length_field_adjust;
  octets packet{o.code, 3, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  packet.insert(packet.end(), request_authenticator.begin(), request_authenticator.end());
  packet.insert(packet.end(), body.begin(), body.end());
  if (!o.authenticator_secret.empty()) {
    unsigned char mac[16];
    zlb::md5::hmac(reinterpret_cast<const unsigned char*>(o.authenticator_secret.data()),
                   static_cast<int>(o.authenticator_secret.size()), packet.data(), static_cast<int>(packet.size()),
                   mac);
    std::memcpy(packet.data() + HEADER_LENGTH + 2, mac, 16);
  }
  octets digest_input(packet.begin(), packet.begin() + std::min<std::size_t>(packet.size(), length));
  digest_input.insert(digest_input.end(), o.secret.begin(), o.secret.end());
  octets digest = md5_of(digest_input);
  std::copy(digest.begin(), digest.end(), packet.begin() + 4);
  packet.insert(packet.end(), o.trailing.begin(), o.trailing.end());
  return packet;
}

// The attributes of a packet, in order; empty when they do not add up.
inline std::vector<attribute> attributes_of(const unsigned char* p, std::size_t length) {
  std::vector<attribute> out;
  for (std::size_t at = HEADER_LENGTH; at < length;) {
    if (length - at < 2 || p[at + 1] < 2 || at + p[at + 1] > length) return {};
    out.push_back({p[at], octets(p + at + 2, p + at + p[at + 1])});
    at += p[at + 1];
  }
  return out;
}

// The password of a hidden User-Password (RFC 2865 section 5.2), padding
// included.
inline std::string unhide(const octets& hidden, const std::string& secret, const octets& request_authenticator) {
  std::string out;
  octets previous = request_authenticator;
  for (std::size_t at = 0; at + 16 <= hidden.size(); at += 16) {
    octets in(secret.begin(), secret.end());
    in.insert(in.end(), previous.begin(), previous.end());
    octets b = md5_of(in);
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(hidden[at + i] ^ b[i]));
    previous.assign(hidden.begin() + at, hidden.begin() + at + 16);
  }
  return out;
}

// Whether a request's Message-Authenticator verifies under the secret.
inline bool request_authenticator_verifies(const unsigned char* p, std::size_t length, const std::string& secret) {
  for (std::size_t at = HEADER_LENGTH; at + 18 <= length; at += p[at + 1]) {
    if (p[at + 1] < 2) return false;
    if (p[at] != MESSAGE_AUTHENTICATOR) continue;
    octets copy(p, p + length);
    std::fill(copy.begin() + at + 2, copy.begin() + at + 18, 0);
    unsigned char mac[16];
    zlb::md5::hmac(reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()),
                   copy.data(), static_cast<int>(copy.size()), mac);
    return std::memcmp(mac, p + at + 2, 16) == 0;
  }
  return false;
}

}  // namespace zt::qnv::security::radius::testing
