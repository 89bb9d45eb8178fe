// RADIUS packets byte for byte: the hidden password against RFC 2865's own
// example, the Access-Request's attributes for passwords of 15 and 16
// characters and beyond, and the checks of an Access-Accept.
#include "monitor/system/security-radius-packets.h"

#include "monitor/system/radius-test-support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace rad = zt::qnv::security::radius;
using rad::testing::attr;
using rad::testing::octets;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Checks the packet classes in memory, with no network: each test compares octets, return values
// and the exact text printed. The request tests go through pack(), which builds one packet and
// takes it apart into attributes, so that the hidden password can be turned back and compared. The
// reply test works the other way round: it makes whole datagrams, genuine ones and ones wrong in
// one respect, and feeds each to a new AccessAcceptPacket. One secret serves both sides, and a
// case that needs a mismatch names another.
const std::string SECRET = "shared secret";

// Takes two digits for each octet, so "0f40" gives 0x0f and 0x40. An odd digit at the end is
// dropped and an empty text gives no octets.
octets from_hex(const std::string& hex) {
  octets out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One packed request: the raw octets, the same octets split into attributes, and the Request
// Authenticator drawn for it. All three stay empty when packing failed.
struct packed {
  octets bytes;
  std::vector<rad::testing::attribute> attributes;
  octets authenticator;
};

// Uses EXPECT and not ASSERT, because ASSERT can only leave a function that returns void. A failed
// Pack is reported through ok and an empty result, so callers check sizes before they index.
packed pack(const std::string& user, const std::string& password, bool* ok = nullptr) {
  rad::AccessRequestPacket p(3, SECRET);
  EXPECT_TRUE(p.SetUsername(user));
  EXPECT_TRUE(p.SetPassword(password));
  unsigned char buf[rad::PACKET_BUFFER];
  unsigned short length = 0;
  bool packed_ok = p.Pack(buf, sizeof buf, length);
  if (ok) *ok = packed_ok;
  packed out;
  if (!packed_ok) return out;
  out.bytes.assign(buf, buf + length);
  out.attributes = rad::testing::attributes_of(buf, length);
  // Read after Pack, since it is Pack that draws the authenticator; before that the packet has
  // none.
  out.authenticator = p.Authenticator();
  return out;
}

}  // namespace

TEST(RadiusPassword, HiddenAsInTheExampleOfRfc2865) {
  rad::UserPasswordAttribute password;
  ASSERT_TRUE(password.SetValue("arctangent"));
  ASSERT_TRUE(password.Encrypt("xyzzy5461", from_hex("0f0e48eb750b2af1a7a1925ecb80f73c")));
  // "arctangent" has 10 characters, so 6 zero octets fill the single block and the hidden form is
  // 16 octets, the 32 digits here.
  EXPECT_EQ(password.Hidden(), from_hex("0d2439d2f58f442139404b0398571600"));
  // Without a 16-octet Request Authenticator nothing is hidden.
  EXPECT_FALSE(password.Encrypt("xyzzy5461", octets(15, 0)));
}

// The hidden size follows from the padding of 1 to 16 octets: 15 characters take 1 and give 16,
// while 16 take a whole further block and give 32. The empty password still fills one block, and
// 239 is the longest that fits, with 240 hidden octets.
TEST(RadiusRequest, AttributesInOrderWithThePasswordHiddenInWholeBlocks) {
  struct password_case {
    std::size_t length;
    std::size_t hidden;
  } cases[] = {{15, 16}, {16, 32}, {0, 16}, {1, 16}, {17, 32}, {239, 240}};
  for (const auto& k : cases) {
    SCOPED_TRACE("password of " + std::to_string(k.length));
    const std::string password(k.length, 'p');
    packed r = pack("operator", password);
    // Stops here when packing failed, because the header octets are indexed next.
    ASSERT_GE(r.bytes.size(), 20u);
    EXPECT_EQ(r.bytes[0], 1);  // Access-Request
    EXPECT_EQ(r.bytes[1], 3);
    // The length field is big-endian and counts the whole packet with its header.
    EXPECT_EQ((r.bytes[2] << 8) | r.bytes[3], static_cast<int>(r.bytes.size()));
    EXPECT_EQ(octets(r.bytes.begin() + 4, r.bytes.begin() + 20), r.authenticator);
    ASSERT_EQ(r.attributes.size(), 5u);
    EXPECT_EQ(r.attributes[0].type, rad::MESSAGE_AUTHENTICATOR);
    EXPECT_EQ(r.attributes[0].value.size(), 16u);
    EXPECT_EQ(r.attributes[1].type, rad::USER_NAME);
    EXPECT_EQ(std::string(r.attributes[1].value.begin(), r.attributes[1].value.end()), "operator");
    EXPECT_EQ(r.attributes[2].type, rad::USER_PASSWORD);
    ASSERT_EQ(r.attributes[2].value.size(), k.hidden);
    // Turning the hidden octets back needs the same secret and authenticator; what comes out is
    // the password followed by its padding, for example 15 zeros after a password of 1.
    EXPECT_EQ(rad::testing::unhide(r.attributes[2].value, SECRET, r.authenticator),
              password + std::string(k.hidden - k.length, '\0'));
    EXPECT_EQ(r.attributes[3].type, rad::NAS_IP_ADDRESS);
    EXPECT_EQ(r.attributes[3].value, (octets{255, 255, 255, 255}));
    EXPECT_EQ(r.attributes[4].type, rad::NAS_PORT);
    EXPECT_EQ(r.attributes[4].value, (octets{0, 0, 0, 12}));
    EXPECT_TRUE(rad::testing::request_authenticator_verifies(r.bytes.data(), r.bytes.size(), SECRET));
    // The same octets must fail under another secret, which shows that the check depends on the
    // secret at all.
    EXPECT_FALSE(rad::testing::request_authenticator_verifies(r.bytes.data(), r.bytes.size(), "other"));
  }
  // Each packing draws its own Request Authenticator.
  EXPECT_NE(pack("operator", "x").authenticator, pack("operator", "x").authenticator);
}

TEST(RadiusRequest, LimitsOfNamesAndPasswords) {
  // No name: no User-Name attribute.
  packed r = pack("", "secret");
  // One attribute fewer than with a name, and User-Password moves up to the place right after the
  // Message-Authenticator.
  ASSERT_EQ(r.attributes.size(), 4u);
  EXPECT_EQ(r.attributes[1].type, rad::USER_PASSWORD);

  rad::AccessRequestPacket p(3, SECRET);
  // With type and length, 253 characters make 255 octets, the highest number the one-octet length
  // field can hold.
  EXPECT_TRUE(p.SetUsername(std::string(253, 'u')));
  CaptureStdout();
  EXPECT_FALSE(p.SetUsername(std::string(254, 'u')));
  EXPECT_EQ(GetCapturedStdout(), "Warning: Radius value is limited to 253 characters\n");

  // 240 characters would be hidden in 256 octets.
  bool ok = true;
  // SetPassword still takes these 240 characters, as they are below 253; the refusal comes from
  // Encrypt inside Pack. That is why the warning is captured around the whole of pack() and ok
  // turns false.
  CaptureStdout();
  pack("operator", std::string(240, 'p'), &ok);
  EXPECT_EQ(GetCapturedStdout(), "Warning: Radius value is limited to 253 characters\n");
  EXPECT_FALSE(ok);
}

TEST(RadiusAccept, OnlyAGenuineWellFormedAcceptIsTaken) {
  const octets sent = from_hex("00112233445566778899aabbccddeeff");
  const octets service_type_6 = attr(rad::SERVICE_TYPE, {0, 0, 0, 6});
  // A datagram with what Unpack must make of it. The service_type is compared only for accepted
  // replies, and printed is the entire standard output, empty for silence. The texts also pin the
  // order of the checks: both wrong length fields must pass the digest first to reach "Incomplete
  // Packet", and the Access-Reject is refused without a word.
  struct reply_case {
    const char* what;
    octets reply;
    bool accepted;
    std::uint32_t service_type;
    const char* printed;
  } cases[] = {
      {"an administrator", rad::testing::make_reply(sent, {service_type_6}, rad::testing::signed_by(SECRET)), true, 6, ""},
      {"no Service-Type", rad::testing::make_reply(sent, {attr(18, {'h', 'i'})}, rad::testing::signed_by(SECRET)), true, 0, ""},
      {"a verified Message-Authenticator",
       rad::testing::make_reply(sent, {attr(rad::SERVICE_TYPE, {0, 0, 0, 7})},
                                rad::testing::signed_by(SECRET).with_message_authenticator(SECRET)),
       true, 7, ""},
      {"another secret", rad::testing::make_reply(sent, {service_type_6}, rad::testing::signed_by("other")), false, 0,
       "Radius: Response packet failed validation\n"},
      {"the answer to another request",
       rad::testing::make_reply(from_hex("ffeeddccbbaa99887766554433221100"), {service_type_6}, rad::testing::signed_by(SECRET)),
       false, 0, "Radius: Response packet failed validation\n"},
      {"a Message-Authenticator of another secret",
       rad::testing::make_reply(sent, {service_type_6}, rad::testing::signed_by(SECRET).with_message_authenticator("other")), false,
       0, "Radius: Response packet failed validation\n"},
      {"an Access-Reject", rad::testing::make_reply(sent, {}, rad::testing::signed_by(SECRET).with_code(3)), false, 0, ""},
      {"a length field short of the datagram",
       rad::testing::make_reply(sent, {service_type_6}, rad::testing::signed_by(SECRET).with_trailing({0})), false, 0,
       "Radius: Incomplete Packet\n"},
      {"a length field beyond the datagram",
       rad::testing::make_reply(sent, {service_type_6}, rad::testing::signed_by(SECRET).with_length_adjust(4)), false, 0,
       "Radius: Incomplete Packet\n"},
      {"fewer octets than a header", octets(19, 0), false, 0, "Radius: Incomplete Packet\n"},
      {"a Service-Type of 5 octets", rad::testing::make_reply(sent, {attr(rad::SERVICE_TYPE, {0, 0, 6})}, rad::testing::signed_by(SECRET)),
       false, 0, "Radius: Unable to parse the Service Type attribute\n"},
      {"an attribute of length 0", rad::testing::make_reply(sent, {octets{18, 0}}, rad::testing::signed_by(SECRET)), false, 0,
       "Radius: Malformed attribute\n"},
      {"an attribute of length 1", rad::testing::make_reply(sent, {octets{18, 1}, service_type_6}, rad::testing::signed_by(SECRET)),
       false, 0, "Radius: Malformed attribute\n"},
      {"an attribute running past the end",
       rad::testing::make_reply(sent, {service_type_6, octets{18, 9, 'x'}}, rad::testing::signed_by(SECRET)), false, 0,
       "Radius: Incomplete Packet\n"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new packet for each case, so that no Service-Type or authenticator is left over from the
    // case before.
    rad::AccessAcceptPacket reply(3, SECRET);
    ASSERT_TRUE(reply.SetRequestAuthenticator(sent));
    unsigned short consumed = 0;
    CaptureStdout();
    bool accepted = reply.Unpack(k.reply.data(), static_cast<unsigned short>(k.reply.size()), consumed);
    EXPECT_EQ(GetCapturedStdout(), k.printed);
    EXPECT_EQ(accepted, k.accepted);
    if (accepted) {
      EXPECT_EQ(reply.ServiceType(), k.service_type);
      // An accepted reply is consumed to its last octet.
      EXPECT_EQ(consumed, k.reply.size());
    }
  }
  rad::AccessAcceptPacket reply(3, SECRET);
  // One octet short of the 16 an authenticator has.
  EXPECT_FALSE(reply.SetRequestAuthenticator(sent.data(), 15));
}
