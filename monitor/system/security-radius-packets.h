// The RADIUS packets of the unit's login client (RFC 2865): the
// Access-Request it sends, with the password hidden and a
// Message-Authenticator (RFC 3579), and the Access-Accept it checks. All
// multi-octet numbers are big-endian on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt::qnv::security::radius {

inline constexpr unsigned char ACCESS_REQUEST = 1;
inline constexpr unsigned char ACCESS_ACCEPT = 2;
// Octets of the header (code, identifier, length, authenticator), of an
// authenticator, and of the buffers a packet is built in and read into.
inline constexpr unsigned short HEADER_LENGTH = 20;
inline constexpr unsigned char AUTHENTICATOR_LENGTH = 16;
inline constexpr unsigned short PACKET_BUFFER = 1500;
// The most octets an attribute's value can hold.
inline constexpr unsigned MAX_VALUE_LENGTH = 253;

enum attribute_types : unsigned char {
  USER_NAME = 1,
  USER_PASSWORD = 2,
  NAS_IP_ADDRESS = 4,
  NAS_PORT = 5,
  SERVICE_TYPE = 6,
  MESSAGE_AUTHENTICATOR = 80,
};

// Service-Type values that choose a login's group.
inline constexpr std::uint32_t ADMINISTRATIVE_USER = 6;
inline constexpr std::uint32_t NAS_PROMPT_USER = 7;

class RadiusAttribute {
 public:
  explicit RadiusAttribute(unsigned char type) : type_(type) {}
  virtual ~RadiusAttribute() = default;
  unsigned char Type() const { return type_; }
  // Writes type, length and value when they fit in `room` octets.
  virtual bool Pack(unsigned char* buf, unsigned char room, unsigned char& written) = 0;
  // Reads the attribute from its first octet on; false when it is not one of
  // this kind and length.
  virtual bool Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) = 0;

 private:
  unsigned char type_;
};

// A 32-bit value; 6 octets in all.
class RadiusIntegerAttribute : public RadiusAttribute {
 public:
  RadiusIntegerAttribute(unsigned char type, std::uint32_t value) : RadiusAttribute(type), value_(value) {}
  bool Pack(unsigned char* buf, unsigned char room, unsigned char& written) override;
  bool Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) override;
  void SetValue(std::uint32_t value) { value_ = value; }
  unsigned char Length() const { return 6; }
  std::uint32_t Value() const { return value_; }

 private:
  std::uint32_t value_;
};

// An IPv4 address (host order here, network order on the wire); 6 octets.
class RadiusAddressAttribute : public RadiusAttribute {
 public:
  explicit RadiusAddressAttribute(unsigned char type) : RadiusAttribute(type) {}
  bool Pack(unsigned char* buf, unsigned char room, unsigned char& written) override;
  bool Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) override;
  void SetValue(std::uint32_t host_order_address) { address_ = host_order_address; }
  unsigned char Length() const { return 6; }
  std::uint32_t Value() const { return address_; }

 private:
  std::uint32_t address_ = 0xFFFFFFFFu;
};

// A text of at most 253 octets; its length plus 2 in all.
class RadiusStringAttribute : public RadiusAttribute {
 public:
  explicit RadiusStringAttribute(unsigned char type) : RadiusAttribute(type) {}
  bool Pack(unsigned char* buf, unsigned char room, unsigned char& written) override;
  bool Unpack(unsigned char* buf, unsigned char length, unsigned char& consumed) override;
  // Refuses (with a warning) a text of 254 octets or more.
  bool SetValue(const std::string& value);
  unsigned char Length() const { return static_cast<unsigned char>(value_.size() + 2); }
  const std::string& Value() const { return value_; }

 protected:
  std::string value_;
};

class UsernameAttribute : public RadiusStringAttribute {
 public:
  UsernameAttribute() : RadiusStringAttribute(USER_NAME) {}
};

// The password, sent only in its hidden form (RFC 2865 section 5.2).
class UserPasswordAttribute : public RadiusStringAttribute {
 public:
  UserPasswordAttribute() : RadiusStringAttribute(USER_PASSWORD) {}
  ~UserPasswordAttribute() override;
  // Writes the hidden form, which Encrypt must have made.
  bool Pack(unsigned char* buf, unsigned char room, unsigned char& written) override;
  bool SetValue(const std::string& value);
  unsigned char Length() const { return static_cast<unsigned char>(hidden_.size() + 2); }
  // Pads the password with 1 to 16 zero octets to whole blocks of 16 and
  // hides each block with MD5 of the secret and the previous block (the
  // Request Authenticator for the first). False, with a warning, when the
  // hidden form would exceed 253 octets.
  bool Encrypt(const std::string& secret, const std::vector<unsigned char>& request_authenticator);
  const std::vector<unsigned char>& Hidden() const { return hidden_; }

 private:
  std::vector<unsigned char> hidden_;
};

class NasIpAddressAttribute : public RadiusAddressAttribute {
 public:
  NasIpAddressAttribute() : RadiusAddressAttribute(NAS_IP_ADDRESS) {}
};

class NasPortAttribute : public RadiusIntegerAttribute {
 public:
  NasPortAttribute() : RadiusIntegerAttribute(NAS_PORT, 0) {}
};

class ServiceTypeAttribute : public RadiusIntegerAttribute {
 public:
  ServiceTypeAttribute() : RadiusIntegerAttribute(SERVICE_TYPE, 0) {}
};

class RadiusPacket {
 public:
  RadiusPacket(unsigned char code, unsigned char identifier, std::string secret);
  virtual ~RadiusPacket();
  unsigned char Code() const { return code_; }
  unsigned char Identifier() const { return identifier_; }
  virtual const std::vector<unsigned char>& Authenticator() const { return authenticator_; }
  virtual bool SetAuthenticator(const unsigned char* authenticator, unsigned char length);
  // The whole packet into buf (size octets of room); its length.
  virtual bool Pack(unsigned char* buf, unsigned short size, unsigned short& length);
  // A received packet of length octets.
  virtual bool Unpack(unsigned char* buf, unsigned short length, unsigned short& consumed);

 protected:
  const std::string& Secret() const { return secret_; }

 private:
  unsigned char code_;
  unsigned char identifier_;
  std::vector<unsigned char> authenticator_;
  std::string secret_;
};

// Access-Request: Message-Authenticator, User-Name (left out when empty),
// User-Password, NAS-IP-Address 255.255.255.255 and NAS-Port 12, in that
// order. Each packing draws a fresh random Request Authenticator.
class AccessRequestPacket : public RadiusPacket {
 public:
  static constexpr std::uint32_t NAS_PORT_NUMBER = 12;

  AccessRequestPacket(unsigned char identifier, const std::string& secret);
  bool SetUsername(const std::string& name) { return username_.SetValue(name); }
  bool SetPassword(const std::string& password) { return password_.SetValue(password); }
  bool Pack(unsigned char* buf, unsigned short size, unsigned short& length) override;

 private:
  UsernameAttribute username_;
  UserPasswordAttribute password_;
  NasIpAddressAttribute nas_ip_;
  NasPortAttribute nas_port_;
};

// The answer to one Access-Request: accepted only with a Response
// Authenticator made with the shared secret over the Request Authenticator
// that was sent, code 2, a length field equal to the octets received, well
// formed attributes, a Message-Authenticator (when present) that verifies
// and a Service-Type (when present) of 6 octets.
class AccessAcceptPacket : public RadiusPacket {
 public:
  AccessAcceptPacket(unsigned char identifier, const std::string& secret);
  // The Request Authenticator to check against; refuses any other length
  // than 16.
  bool SetRequestAuthenticator(const unsigned char* authenticator, unsigned char length);
  bool SetRequestAuthenticator(const std::vector<unsigned char>& authenticator) {
    return SetRequestAuthenticator(authenticator.data(), static_cast<unsigned char>(authenticator.size()));
  }
  bool Unpack(unsigned char* buf, unsigned short length, unsigned short& consumed) override;
  // The reply's Service-Type, 0 when it had none.
  std::uint32_t ServiceType() const { return service_type_.Value(); }

 private:
  std::vector<unsigned char> request_authenticator_;
  ServiceTypeAttribute service_type_;
};

}  // namespace zt::qnv::security::radius
