// Credentials: MD5 in the engine's text forms, Base64 and its size limit,
// nonces by second and realm, and the Digest response from a clear password
// (RFC 2617's example) and from a core-library user's stored digest.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "zlb/acl/acl-test-support.h"
#include "zlb/webserver/ws/credentials.h"

namespace {

// Gives each test an open block pool and an empty request record, whose text fields digest() fills
// from that pool and TearDown returns to it. Results that the engine allocates pass through
// owned(), which copies and frees them.
class ws_credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool comes first because the record's strings are carved from it; with B_USE_MALLOC,
    // requests beyond its 10240 bytes still succeed.
    bopen(nullptr, 10240, B_USE_MALLOC);
    wp_.cgiVars = symOpen(64);
  }
  void TearDown() override {
    symClose(wp_.cgiVars);
    for (char* f : {wp_.userName, wp_.password, wp_.digestRealm, wp_.digestNonce, wp_.digestUri, wp_.digestNc,
                    wp_.digestCnonce, wp_.digestQop})
      bfreeSafe(f);
    // Closing comes after the frees: the last bclose releases the pool, and bfree reads the header
    // in front of each block.
    bclose();
    // A test's simulated clock is a local variable, so the pointer to it must not remain for the
    // next test.
    zt::platform::use_clock(nullptr);
  }
  // A request record carrying what a Digest Authorization header gives.
  void digest(const char* method, const char* user, const char* realm, const char* nonce, const char* uri,
              const char* qop, const char* nc, const char* cnonce) {
    websSetVar(&wp_, "REQUEST_METHOD", method);
    // The old value is freed first, so a test can call digest() repeatedly. A null leaves the
    // field null, which stands for a header without that part. The password is not touched; a test
    // that needs one sets it itself.
    auto set = [](char*& field, const char* v) {
      bfreeSafe(field);
      field = v ? bstrdup(v) : nullptr;
    };
    set(wp_.userName, user);
    set(wp_.digestRealm, realm);
    set(wp_.digestNonce, nonce);
    set(wp_.digestUri, uri);
    set(wp_.digestQop, qop);
    set(wp_.digestNc, nc);
    set(wp_.digestCnonce, cnonce);
  }
  std::string owned(char* text) {
    // A null result becomes a visible text, so a comparison fails instead of crashing.
    std::string s = text ? text : "<null>";
    bfreeSafe(text);
    return s;
  }

  // The braces make the pointers start as null, which the first digest() and TearDown rely on when
  // they free them.
  websRec wp_{};
};

TEST_F(ws_credentials, md5_in_the_engines_forms) {
  // The 80-character text is longer than MD5's 64-byte block, so it takes a second round, while
  // "abc" fits in one.
  struct {
    const char* text;
    const char* digest;
  } const suite[] = {
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) EXPECT_EQ(owned(websMD5(c.text)), c.digest) << c.text;
  // The text form answers null for an empty or null string, but the binary form hashes zero bytes
  // to MD5's well-known empty digest.
  EXPECT_EQ(websMD5(""), nullptr);
  EXPECT_EQ(websMD5(nullptr), nullptr);
  EXPECT_EQ(owned(websMD5binary(reinterpret_cast<const unsigned char*>(""), 0)), "d41d8cd98f00b204e9800998ecf8427e");

  MD5_CONTEXT ctx;
  MD5Init(&ctx);
  // Feeding "ab" and then "c" must give the digest of "abc" above, which starts with 90 and ends
  // with 72.
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>("ab"), 2);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>("c"), 1);
  unsigned char bin[16];
  MD5Final(bin, &ctx);
  EXPECT_EQ(bin[0], 0x90);
  EXPECT_EQ(bin[15], 0x72);
}

TEST_F(ws_credentials, base64_round_trips_and_refuses_what_does_not_fit) {
  char encoded[64], decoded[254];
  // Nine bytes make three full groups, so 12 characters and no padding; the two bytes of "ab"
  // below need one "=".
  websEncode64(encoded, "Aladdin:9", sizeof(encoded));
  EXPECT_STREQ(encoded, "QWxhZGRpbjo5");
  EXPECT_EQ(websDecode64(decoded, encoded, sizeof(decoded)), 0);
  EXPECT_STREQ(decoded, "Aladdin:9");
  websEncode64(encoded, "ab", sizeof(encoded));
  EXPECT_STREQ(encoded, "YWI=");
  EXPECT_EQ(websDecode64(decoded, "YWI=", sizeof(decoded)), 0);
  EXPECT_STREQ(decoded, "ab");

  // 400 characters would decode to 300 bytes, more than the 254 available. The buffer then holds a
  // message in place of data, so only the return value tells failure from success.
  const std::string too_long(400, 'Q');
  EXPECT_EQ(websDecode64(decoded, too_long.c_str(), sizeof(decoded)), -1);
  EXPECT_STREQ(decoded, "String too big");
  char tiny[4];
  // The message itself is cut to the buffer: three characters and the terminator.
  EXPECT_EQ(websDecode64(tiny, "QWxhZGRpbjo5", sizeof(tiny)), -1);
  EXPECT_STREQ(tiny, "Str");
}

TEST_F(ws_credentials, every_challenge_has_a_nonce_of_its_own) {
  // The test moves time itself, so the first two nonces cannot differ merely because the clock ran
  // on between them.
  zt::platform::simulated_clock clk(true);
  zt::platform::use_clock(&clk);
  digest("GET", "u", "Kelvane", nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::string first = owned(websCalcNonce(&wp_));
  EXPECT_EQ(first.size(), 32u);
  const std::string second = owned(websCalcNonce(&wp_));
  EXPECT_NE(second, first) << "the same second";
  clk.advance(std::chrono::seconds(1));
  const std::string later = owned(websCalcNonce(&wp_));
  EXPECT_NE(later, first);
  EXPECT_NE(later, second);
  digest("GET", "u", "Other", nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(owned(websCalcNonce(&wp_)), later);
  EXPECT_EQ(owned(websCalcOpaque(&wp_)).size(), 32u);
  // The first nonce was made before the one-second advance, and its age is counted in
  // milliseconds.
  EXPECT_GE(websNonceAge(first.c_str()), 1000);
}

TEST_F(ws_credentials, a_nonce_takes_only_rising_counts_and_without_one_a_single_use) {
  digest("GET", "u", "Kelvane", nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::string counted = owned(websCalcNonce(&wp_));
  const std::string single = owned(websCalcNonce(&wp_));
  const std::string mixed = owned(websCalcNonce(&wp_));
  // The rows run in order and each depends on what the earlier ones left behind. For counted, the
  // highest count goes 1, 3, 15, 16; "0000000f" is refused after "0000000F" because both are 15,
  // so the value counts and not the spelling. Once a count has been taken, a use without one is
  // refused, and the reverse holds for single. For mixed, a count of zero is refused but does not
  // spend the nonce, as the largest count is still taken after it.
  struct {
    const std::string& nonce;
    const char* nc;  // null: a response without qop
    int taken;
  } const uses[] = {
      {counted, "00000001", 1},
      {counted, "00000001", 0},  // the same response again
      {counted, "00000003", 1},  // counts may skip
      {counted, "00000002", 0},  // but not go back
      {counted, "0000000F", 1},
      {counted, "0000000f", 0},
      {counted, "00000010", 1},
      {counted, nullptr, 0},
      {counted, "1", 0},  // no count of 8 hex digits
      {counted, "0000001g", 0},
      {counted, "000000011", 0},
      {counted, "", 0},
      {single, nullptr, 1},
      {single, nullptr, 0},
      {single, "00000001", 0},
      {mixed, "00000000", 0},
      {mixed, "ffffffff", 1},
      {mixed, nullptr, 0},
  };
  for (const auto& u : uses)
    EXPECT_EQ(websNonceUse(u.nonce.c_str(), u.nc), u.taken) << (&u.nonce == &counted ? "counted" : &u.nonce == &single ? "single" : "mixed") << " " << (u.nc ? u.nc : "(none)");
  // The right length is not enough: a nonce that was not issued here is refused.
  EXPECT_EQ(websNonceUse(std::string(32, 'a').c_str(), "00000001"), 0) << "not ours";
  EXPECT_EQ(websNonceUse(nullptr, "00000001"), 0);
}

TEST_F(ws_credentials, a_clear_password_gives_the_rfc_2617_response) {
  // This nonce was not issued here either, yet a response comes out: websCalcDigest only computes,
  // and checking the nonce is left to websNonceUse.
  digest("GET", "Mufasa", "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "/dir/index.html", "auth",
         "00000001", "0a4f113b");
  wp_.password = bstrdup("Circle Of Life");
  EXPECT_EQ(owned(websCalcDigest(&wp_)), "6629fae49393a05397450978507c4ef1");
}

// The response a client computes by RFC 2617 from its own password.
std::string client_response(const std::string& user, const std::string& realm, const std::string& password,
                            const std::string& method, const std::string& uri, const std::string& nonce,
                            const char* qop, const std::string& nc, const std::string& cnonce) {
  auto md5 = [](const std::string& s) {
    zlb::md5::sum sum;
    sum.append(s.data(), static_cast<int>(s.size()));
    char out[33];
    sum.finish(out, sizeof(out));
    return std::string(out);
  };
  // The password enters only through ha1, the value calc_digest reads from the user's account
  // instead. Without qop, nc and cnonce are left out of the hash.
  const std::string ha1 = md5(user + ":" + realm + ":" + password), ha2 = md5(method + ":" + uri);
  if (qop == nullptr) return md5(ha1 + ":" + nonce + ":" + ha2);
  return md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

TEST_F(ws_credentials, a_stored_digest_gives_the_response_its_user_computes) {
  zlb::acl::testing::builtin_accounts();
  const std::string& password = zlb::acl::testing::ADMIN_PASSWORD;
  std::string expected;
  // The cast gives both list elements one type; a bare nullptr beside a string literal would not
  // compile.
  for (const char* qop : {static_cast<const char*>(nullptr), "auth"}) {
    digest("POST", "admin", "ZT-Alvora", "n0nce", "/status/index.asp?x=1", qop, "00000002", "c1");
    // calc_digest reads neither the user name nor the realm from the record, so the two sides
    // agree only if the stored digest was made from this very name, realm and password.
    zlb::web::calc_digest(&wp_, 201, expected);
    EXPECT_EQ(expected, client_response("admin", "ZT-Alvora", password, "POST", "/status/index.asp?x=1", "n0nce", qop,
                                        "00000002", "c1"))
        << (qop ? qop : "no qop");
  }

  // No response for an unknown user, a disabled one (empty digest, which a
  // client could also hash), or a request that lacks a field it needs.
  zlb::web::calc_digest(&wp_, 999, expected);
  // The result still held the loop's last response; calc_digest clears it first, so each refusal
  // shows as an empty string, which a caller must not accept as a match.
  EXPECT_EQ(expected, "");
  zlb::web::calc_digest(&wp_, 0, expected);
  EXPECT_EQ(expected, "");
  digest("GET", "admin", "ZT-Alvora", "n0nce", nullptr, nullptr, nullptr, nullptr);
  zlb::web::calc_digest(&wp_, 201, expected);
  EXPECT_EQ(expected, "") << "no uri";
  // With qop, the nonce, nc and cnonce are all required; without it, as in the last case, only the
  // nonce is.
  digest("GET", "admin", "ZT-Alvora", "n0nce", "/", "auth", nullptr, "c1");
  zlb::web::calc_digest(&wp_, 201, expected);
  EXPECT_EQ(expected, "") << "qop without nc";
  digest("GET", "admin", "ZT-Alvora", nullptr, "/", nullptr, nullptr, nullptr);
  zlb::web::calc_digest(&wp_, 201, expected);
  EXPECT_EQ(expected, "") << "no nonce";
}

}  // namespace
