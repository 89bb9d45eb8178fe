// Holding the parts of concatenated messages: whole in any order, a part
// twice, too many parts, too many held, held too long.
#include "monitor/cellular/wls-3g-sms-parts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using zt::qnv::SMS::RxSMS;
using zt::qnv::wls_3g::SmsParts;

// A GSM 7-bit part "x" from +61412345678 with an 8-bit reference, its
// count and place; the header as python3-gammu writes it (05 00 03 ...).
RxSMS* part(int reference, int count, int place, unsigned index = 1, std::string const& sender = "0B911614325476F8") {
  char header[32];
  std::snprintf(header, sizeof header, "050003%02X%02X%02X", reference, count, place);
  auto* m = new RxSMS(zt::qnv::SMS::SMS_MEMORY_SM, index, false);
  // UDL 8: seven septets of header and fill, then "x" (0x78 << 1).
  EXPECT_TRUE(m->ParsePdu("0040" + sender + "0000" "12303001020380" "08" + header + "F0"));
  return m;
}

std::vector<int> places(std::vector<RxSMS*> const& parts) {
  std::vector<int> out;
  for (RxSMS* m : parts) out.push_back(m->PartSequence());
  return out;
}

void release(std::vector<RxSMS*>& parts) {
  for (RxSMS* m : parts) m->DecrementReferenceCount();
  parts.clear();
}

TEST(SmsParts, AMessageIsWholeWhenItsLastPartComesInAnyOrder) {
  SmsParts parts;
  RxSMS* three = part(7, 3, 3);
  RxSMS* one = part(7, 3, 1);
  RxSMS* two = part(7, 3, 2);
  EXPECT_EQ(three->GetText(), "x");
  auto a = parts.add(three, 10);
  auto b = parts.add(one, 11);
  EXPECT_TRUE(a.whole.empty() && a.loose.empty() && b.whole.empty() && b.loose.empty());
  EXPECT_TRUE(one->IsHeld());
  EXPECT_EQ(parts.held(), 2u);
  // Another sender's part with the same reference is another message.
  RxSMS* other = part(7, 3, 2, 5, "0B911604000000F9");
  EXPECT_TRUE(parts.add(other, 12).whole.empty());
  auto c = parts.add(two, 13);
  EXPECT_EQ(places(c.whole), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(one->IsHeld());
  EXPECT_EQ(parts.held(), 1u);
  release(c.whole);
  for (RxSMS* m : {three, one, two, other}) m->DecrementReferenceCount();
}

TEST(SmsParts, WhatCannotBeJoinedIsHandedBackAtOnce) {
  SmsParts parts;
  RxSMS* first = part(9, 2, 1);
  EXPECT_TRUE(parts.add(first, 0).loose.empty());
  // The same part again, and a message of more parts than are joined.
  RxSMS* again = part(9, 2, 1, 2);
  RxSMS* long_one = part(4, SmsParts::longest_message + 1, 1, 3);
  auto a = parts.add(again, 1);
  auto b = parts.add(long_one, 1);
  ASSERT_EQ(a.loose.size(), 1u);
  EXPECT_EQ(a.loose[0], again);
  ASSERT_EQ(b.loose.size(), 1u);
  EXPECT_EQ(b.loose[0], long_one);
  EXPECT_FALSE(again->IsHeld());
  EXPECT_EQ(parts.held(), 1u);
  release(a.loose);
  release(b.loose);
  for (RxSMS* m : {first, again, long_one}) m->DecrementReferenceCount();
}

TEST(SmsParts, PartsAreHeldForABoundedTimeAndNumber) {
  SmsParts parts;
  std::vector<RxSMS*> made;
  // One part each of most_held messages, a second apart.
  for (unsigned i = 0; i < SmsParts::most_held; ++i) {
    made.push_back(part(static_cast<int>(i), 2, 1, i + 1));
    EXPECT_TRUE(parts.add(made.back(), 100 + i).loose.empty());
  }
  // One more pushes the oldest out, to be handled as it is.
  made.push_back(part(200, 2, 1, 99));
  auto o = parts.add(made.back(), 200);
  ASSERT_EQ(o.loose.size(), 1u);
  EXPECT_EQ(o.loose[0], made[0]);
  release(o.loose);
  EXPECT_EQ(parts.held(), SmsParts::most_held);
  // Held up to hold_s from their message's first part, no longer.
  EXPECT_TRUE(parts.expired(101 + SmsParts::hold_s).empty());
  auto gone = parts.expired(102 + SmsParts::hold_s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], made[1]);
  release(gone);
  gone = parts.expired(1000000);
  EXPECT_EQ(gone.size(), SmsParts::most_held - 1);
  release(gone);
  EXPECT_EQ(parts.held(), 0u);
  for (RxSMS* m : made) m->DecrementReferenceCount();
}

// A part read again after the port was reopened (not decoded until then)
// completes its message only once every part is decoded.
TEST(SmsParts, AMessageWaitsForItsPartsToBeDecodedAgain) {
  SmsParts parts;
  RxSMS* one = part(3, 2, 1);
  RxSMS* two = part(3, 2, 2);
  parts.add(one, 0);
  one->SetInformationIsNotValid();
  EXPECT_TRUE(parts.add(two, 1).whole.empty());
  EXPECT_TRUE(parts.whole_if_ready(two).empty());
  ASSERT_TRUE(one->ParsePdu("0040" "0B911614325476F8" "0000" "12303001020380" "08" "050003030201" "F0"));
  auto whole = parts.whole_if_ready(one);
  EXPECT_EQ(places(whole), (std::vector<int>{1, 2}));
  release(whole);
  for (RxSMS* m : {one, two}) m->DecrementReferenceCount();
}

}  // namespace
