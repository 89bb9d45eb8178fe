// RADIUS packets: attributes on the wire, the Access-Request with its hidden
// password and Message-Authenticator, and the checks of an Access-Accept.
#include "monitor/system/security-radius-packets.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "zlb/log/report.h"
#include "zlb/md5/hmac.h"
#include "zlb/md5/sum.h"

namespace zt::qnv::security::radius {

namespace {

// Turns a login into request octets and decides whether received octets are a valid acceptance of
// it. Going out, AccessRequestPacket::Pack draws the Request Authenticator, keeps it in the packet
// and has the password hidden under it, so name and password must be set before and
// Authenticator() read after. That value must then reach
// AccessAcceptPacket::SetRequestAuthenticator before Unpack, because the reply's digests are
// computed over it. Each attribute writes or reads itself at a pointer and reports its octets,
// which the request adds up to its offset. Failures come back as false, some with a printed line
// or a warning.
constexpr unsigned char BLOCK = 16;
// The type and length octets plus the 16 of an HMAC-MD5.
constexpr unsigned char MESSAGE_AUTHENTICATOR_LENGTH = 18;
// Shared by SetValue and Encrypt; the tests compare this text to the letter.
constexpr const char* VALUE_LIMIT = "Radius value is limited to 253 characters";

// A 32-bit attribute (an integer or an address): type, length 6, the
// value big-endian.
bool pack32(unsigned char type, std::uint32_t value, unsigned char* buf, unsigned char room,
            unsigned char& written) {
  if (room < 6) return false;
  buf[0] = type;
  buf[1] = 6;
  value = htonl(value);
  std::memcpy(buf + 2, &value, 4);
  written = 6;
  return true;
}

// Here length is what is left in the buffer and may exceed 6, but the attribute's own length octet
// must be exactly 6. The value stays untouched on false.
bool unpack32(unsigned char type, std::uint32_t& value, const unsigned char* buf, unsigned char length,
              unsigned char& consumed) {
  if (length < 6 || buf[0] != type || buf[1] != 6) return false;
  std::memcpy(&value, buf + 2, 4);
  value = ntohl(value);
  consumed = 6;
  return true;
}

// Octets from the system's random source.
bool random_octets(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The order matters: after clear() the range would be empty and the fill would overwrite nothing.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// The attributes take their room as one octet, so the rest of the buffer is capped at 255. With
// 1500 octets and an offset of 38, 1462 are left; a plain cast would make that 182 and a long name
// would be refused. The offset must not exceed size.
unsigned char room_at(unsigned short size, unsigned short at) {
  return static_cast<unsigned char>(std::min<unsigned>(static_cast<unsigned>(size - at), 255u));
}

// The Message-Authenticator of a packet (RFC 3579): HMAC-MD5 under the
// secret over the packet with the given authenticator in octets 4 to 19 and
// the attribute's value (at value_at) zeroed.
void message_authenticator(const std::string& secret, const unsigned char* packet, unsigned short length,
                           const unsigned char* authenticator, unsigned short value_at, unsigned char out[16]) {
  // Works on a copy, so the caller's packet keeps its octets. For a reply this is needed: its own
  // authenticator field holds the Response Authenticator, while the HMAC is taken over the
  // request's. The caller ensures that 16 octets lie at value_at.
  std::vector<unsigned char> copy(packet, packet + length);
  std::memcpy(copy.data() + 4, authenticator, AUTHENTICATOR_LENGTH);
  std::memset(copy.data() + value_at, 0, 16);
  zlb::md5::hmac(reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()), copy.data(),
                 static_cast<int>(copy.size()), out);
}

// Compares without stopping at the first difference.
bool same_octets(const unsigned char* a, const unsigned char* b, std::size_t n) {
  // Collects every differing bit, so the result is 0 only when all n octets agree, and the time
  // taken does not tell how many matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

// --- attributes

bool RadiusIntegerAttribute::Pack(unsigned char* buf, unsigned char room, unsigned char& written) {
  return pack32(Type(), value_, buf, room, written);
}

bool RadiusIntegerAttribute::Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) {
  return unpack32(Type(), value_, buf, length, consumed);
}

bool RadiusAddressAttribute::Pack(unsigned char* buf, unsigned char room, unsigned char& written) {
  return pack32(Type(), address_, buf, room, written);
}

bool RadiusAddressAttribute::Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) {
  return unpack32(Type(), address_, buf, length, consumed);
}

// A refused text leaves the earlier value in place.
bool RadiusStringAttribute::SetValue(const std::string& value) {
  if (value.size() > MAX_VALUE_LENGTH) {
    zt::__zt_warning_failed(VALUE_LIMIT);
    return false;
  }
  value_ = value;
  return true;
}

// An empty text would be packed as 2 octets, type and length; leaving an empty name out is up to
// the packet.
bool RadiusStringAttribute::Pack(unsigned char* buf, unsigned char room, unsigned char& written) {
  if (room < Length()) return false;
  buf[0] = Type();
  buf[1] = Length();
  std::memcpy(buf + 2, value_.data(), value_.size());
  written = Length();
  return true;
}

bool RadiusStringAttribute::Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) {
  // The lower bound of 2 also protects the subtraction below: it is unsigned, so a length octet of
  // 1 would wrap to a huge count.
  if (length < 2 || buf[0] != Type() || buf[1] < 2 || buf[1] > length) return false;
  value_.assign(reinterpret_cast<const char*>(buf + 2), buf[1] - 2u);
  consumed = buf[1];
  return true;
}

UserPasswordAttribute::~UserPasswordAttribute() { wipe(value_); }

// Drops the old hidden form with the old password, so Pack refuses until Encrypt has run on the
// new one. Unlike in the base class, a refused value leaves the password empty.
bool UserPasswordAttribute::SetValue(const std::string& value) {
  wipe(value_);
  hidden_.clear();
  return RadiusStringAttribute::SetValue(value);
}

bool UserPasswordAttribute::Encrypt(const std::string& secret,
                                    const std::vector<unsigned char>& request_authenticator) {
  hidden_.clear();
  if (request_authenticator.size() != AUTHENTICATOR_LENGTH) return false;
  // A multiple of 16 gets a whole further block: 15 becomes 16, 16 becomes 32 and 0 becomes 16. So
  // 239 is the longest password that fits, as 240 becomes 256.
  const std::size_t padded = value_.size() + (BLOCK - value_.size() % BLOCK);
  if (padded > MAX_VALUE_LENGTH) {
    zt::__zt_warning_failed(VALUE_LIMIT);
    return false;
  }
  std::vector<unsigned char> plain(padded, 0);
  std::copy(value_.begin(), value_.end(), plain.begin());
  // Sized once before the loop, because previous points into this vector and a later reallocation
  // would leave it dangling.
  hidden_.resize(padded);
  const unsigned char* previous = request_authenticator.data();
  for (std::size_t at = 0; at < padded; at += BLOCK) {
    zlb::md5::sum md5;
    md5.append(secret.data(), static_cast<int>(secret.size()));
    md5.append(previous, BLOCK);
    unsigned char b[BLOCK];
    md5.finish(b, sizeof b);
    for (std::size_t i = 0; i < BLOCK; ++i) hidden_[at + i] = static_cast<unsigned char>(plain[at + i] ^ b[i]);
    // Chains the blocks: the next one is hidden with the octets just produced, not with the plain
    // text.
    previous = hidden_.data() + at;
  }
  std::fill(plain.begin(), plain.end(), 0);
  return true;
}

bool UserPasswordAttribute::Pack(unsigned char* buf, unsigned char room, unsigned char& written) {
  // An empty hidden form means that Encrypt has not succeeded for this password; nothing is
  // written then, so the plain text cannot go out in its place.
  if (hidden_.empty() || room < Length()) return false;
  buf[0] = Type();
  buf[1] = Length();
  std::memcpy(buf + 2, hidden_.data(), hidden_.size());
  written = Length();
  return true;
}

// --- packets

RadiusPacket::RadiusPacket(unsigned char code, unsigned char identifier, std::string secret)
    : code_(code), identifier_(identifier), secret_(std::move(secret)) {}

RadiusPacket::~RadiusPacket() { wipe(secret_); }

// A null pointer or a length other than 16 leaves the stored authenticator as it was.
bool RadiusPacket::SetAuthenticator(const unsigned char* authenticator, unsigned char length) {
  if (authenticator == nullptr || length != AUTHENTICATOR_LENGTH) return false;
  authenticator_.assign(authenticator, authenticator + length);
  return true;
}

// The base refuses both directions, and each derived packet overrides only its own: a request
// cannot be unpacked and an acceptance cannot be packed.
bool RadiusPacket::Pack(unsigned char*, unsigned short, unsigned short&) { return false; }

bool RadiusPacket::Unpack(unsigned char*, unsigned short, unsigned short&) { return false; }

AccessRequestPacket::AccessRequestPacket(unsigned char identifier, const std::string& secret)
    : RadiusPacket(ACCESS_REQUEST, identifier, secret) {
  nas_ip_.SetValue(0xFFFFFFFFu);
  nas_port_.SetValue(NAS_PORT_NUMBER);
}

// On false, buf may be partly written and length is unchanged, so the octets count only after
// true. For "operator" and a password of 15 the packet has 20 + 18 + 10 + 18 + 6 + 6 = 78 octets.
bool AccessRequestPacket::Pack(unsigned char* buf, unsigned short size, unsigned short& length) {
  if (buf == nullptr || size < HEADER_LENGTH + MESSAGE_AUTHENTICATOR_LENGTH) return false;
  unsigned char authenticator[AUTHENTICATOR_LENGTH];
  if (!random_octets(authenticator, sizeof authenticator)) return false;
  // Must come before the password is packed, since Encrypt takes the authenticator from the
  // packet.
  SetAuthenticator(authenticator, AUTHENTICATOR_LENGTH);

  buf[0] = Code();
  buf[1] = Identifier();
  std::memcpy(buf + 4, authenticator, AUTHENTICATOR_LENGTH);
  unsigned short at = HEADER_LENGTH;
  // First, so that nothing before it can be chosen to forge it; its value is
  // computed over the finished packet.
  buf[at] = MESSAGE_AUTHENTICATOR;
  buf[at + 1] = MESSAGE_AUTHENTICATOR_LENGTH;
  std::memset(buf + at + 2, 0, 16);
  const unsigned short authenticator_value_at = static_cast<unsigned short>(at + 2);
  at = static_cast<unsigned short>(at + MESSAGE_AUTHENTICATOR_LENGTH);

  unsigned char written = 0;
  if (!username_.Value().empty()) {
    if (!username_.Pack(buf + at, room_at(size, at), written)) return false;
    at = static_cast<unsigned short>(at + written);
  }
  // Encrypted anew on each packing, because the hidden form depends on the authenticator just
  // drawn.
  if (!password_.Encrypt(Secret(), Authenticator())) return false;
  if (!password_.Pack(buf + at, room_at(size, at), written)) return false;
  at = static_cast<unsigned short>(at + written);
  if (!nas_ip_.Pack(buf + at, room_at(size, at), written)) return false;
  at = static_cast<unsigned short>(at + written);
  if (!nas_port_.Pack(buf + at, room_at(size, at), written)) return false;
  at = static_cast<unsigned short>(at + written);

  // The HMAC covers the length field too, so the length has to be in place before the code is
  // computed.
  buf[2] = static_cast<unsigned char>(at >> 8);
  buf[3] = static_cast<unsigned char>(at);
  unsigned char mac[16];
  message_authenticator(Secret(), buf, at, authenticator, authenticator_value_at, mac);
  std::memcpy(buf + authenticator_value_at, mac, sizeof mac);
  length = at;
  return true;
}

AccessAcceptPacket::AccessAcceptPacket(unsigned char identifier, const std::string& secret)
    : RadiusPacket(ACCESS_ACCEPT, identifier, secret) {}

bool AccessAcceptPacket::SetRequestAuthenticator(const unsigned char* authenticator, unsigned char length) {
  if (authenticator == nullptr || length != AUTHENTICATOR_LENGTH) return false;
  request_authenticator_.assign(authenticator, authenticator + length);
  return true;
}

// Returns true only when the reply passes the checks below. Until then consumed stays 0, and
// ServiceType() has a meaning only after true.
bool AccessAcceptPacket::Unpack(unsigned char* buf, unsigned short length, unsigned short& consumed) {
  consumed = 0;
  // Clears what an earlier call may have read, so a reply without the attribute gives 0.
  service_type_.SetValue(0);
  if (buf == nullptr || request_authenticator_.size() != AUTHENTICATOR_LENGTH) return false;
  if (length < HEADER_LENGTH) {
    std::cout << "Radius: Incomplete Packet" << std::endl;
    return false;
  }
  const unsigned short declared = static_cast<unsigned short>((buf[2] << 8) | buf[3]);
  // The digest covers what the length field claims, never more than came.
  const unsigned short end = std::max<unsigned short>(HEADER_LENGTH, std::min(declared, length));

  // The Response Authenticator is the MD5 of the reply with the request's authenticator in place
  // of its own, followed by the secret. With end at least 20, the attribute part never gets a
  // negative length, even when the field claims less than a header.
  zlb::md5::sum md5;
  md5.append(buf, 4);
  md5.append(request_authenticator_.data(), AUTHENTICATOR_LENGTH);
  md5.append(buf + HEADER_LENGTH, end - HEADER_LENGTH);
  md5.append(Secret().data(), static_cast<int>(Secret().size()));
  unsigned char expected[AUTHENTICATOR_LENGTH];
  md5.finish(expected, sizeof expected);
  if (!same_octets(expected, buf + 4, AUTHENTICATOR_LENGTH)) {
    std::cout << "Radius: Response packet failed validation" << std::endl;
    return false;
  }
  // Checked after the digest, so a genuine refusal, such as code 3, ends here without a message.
  if (buf[0] != ACCESS_ACCEPT) return false;
  // Both directions are refused: 26 octets that claim 30, and 27 that claim 26. From here on
  // length is also the declared length.
  if (declared != length) {
    std::cout << "Radius: Incomplete Packet" << std::endl;
    return false;
  }
  SetAuthenticator(buf + 4, AUTHENTICATOR_LENGTH);

  bool service_type_seen = false;
  for (unsigned short at = HEADER_LENGTH; at < length;) {
    // The first half keeps the second from reading a length octet beyond the datagram when a
    // single octet is left. In the tests, an attribute that claims 9 octets with 3 left ends here.
    if (length - at < 2 || buf[at + 1] > length - at) {
      std::cout << "Radius: Incomplete Packet" << std::endl;
      return false;
    }
    const unsigned char attribute_length = buf[at + 1];
    // A length of 0 or 1 would never move the walk on.
    if (attribute_length < 2) {
      std::cout << "Radius: Malformed attribute" << std::endl;
      return false;
    }
    if (buf[at] == MESSAGE_AUTHENTICATOR) {
      unsigned char mac[16];
      // The code is computed only for the right length, which also guarantees 16 octets at
      // value_at. The next condition tests the length first, so an unfilled mac is never compared.
      if (attribute_length == MESSAGE_AUTHENTICATOR_LENGTH)
        message_authenticator(Secret(), buf, length, request_authenticator_.data(),
                              static_cast<unsigned short>(at + 2), mac);
      if (attribute_length != MESSAGE_AUTHENTICATOR_LENGTH || !same_octets(mac, buf + at + 2, sizeof mac)) {
        std::cout << "Radius: Response packet failed validation" << std::endl;
        return false;
      }
    } else if (buf[at] == SERVICE_TYPE && !service_type_seen) {
      unsigned char used = 0;
      // The first Service-Type decides; later ones are stepped over unread, as are attributes of
      // other types.
      if (attribute_length != service_type_.Length() || !service_type_.Unpack(buf + at, attribute_length, used)) {
        std::cout << "Radius: Unable to parse the Service Type attribute" << std::endl;
        return false;
      }
      service_type_seen = true;
    }
    at = static_cast<unsigned short>(at + attribute_length);
  }
  consumed = length;
  return true;
}

}  // namespace zt::qnv::security::radius
