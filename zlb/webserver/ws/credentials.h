// Basic and Digest credentials (RFC 2617): the nonce and opaque values of a
// Digest challenge, the expected response from a clear password or from a
// user's stored digest, the MD5 digest (RFC 1321) and Base64 (RFC 4648).
#pragma once

#include <string>

#include "zlb/md5/sum.h"
#include "zlb/webserver/ws/webs.h"

// Allocated texts (bfree). Every challenge gets a nonce of its own, and
// each is remembered with the time it was made, so that a response can be
// held to a recent nonce of ours.
char* websCalcNonce(websRec* wp);
// Milliseconds since this process first made the nonce, or -1 when it never
// made it (or forgot it: the oldest go first beyond WEBS_NONCES_KEPT).
long websNonceAge(const char* nonce);
inline constexpr int WEBS_NONCES_KEPT = 512;
// Takes one verified use of a nonce of ours with its count nc (8 hex digits;
// null for a response without qop): 1 when the count is above every count
// taken with the nonce before, or, without a count, when the nonce was never
// used; 0 for a repeated or lower count, a count that is no count, or a
// nonce not remembered. A captured response can't be sent again.
int websNonceUse(const char* nonce, const char* nc);
char* websCalcOpaque(websRec* wp);
char* websMD5(const char* text);  // null for a null or empty text
char* websMD5binary(const unsigned char* data, int length);
char* websCalcDigest(websRec* wp);

struct MD5_CONTEXT {
  zlb::md5::sum sum;
};
void MD5Init(MD5_CONTEXT* context);
void MD5Update(MD5_CONTEXT* context, const unsigned char* data, unsigned int length);
void MD5Final(unsigned char digest[16], MD5_CONTEXT* context);

// 0, or -1 with out holding "String too big" when the result does not fit.
int websDecode64(char* out, const char* in, int outSize);
void websEncode64(char* out, const char* in, int outSize);

namespace zlb::web {

// The Digest response expected from the core library's user user_id, from
// its stored digest (the HA1 of RFC 2617); empty when it cannot be made.
void calc_digest(websRec* wp, unsigned user_id, std::string& result);

}  // namespace zlb::web
