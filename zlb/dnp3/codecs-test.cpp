// Field codecs, the application header and object headers: bytes in, bytes
// out, and the integers the remove codecs throw.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zlb/dnp3/application.h"
#include "zlb/dnp3/bytes.h"
#include "zlb/dnp3/object-header.h"
#include "zlb/dnp3/test-bytes.h"

namespace zlb::dnp3 {
namespace {

using testing::hex;

// Checks the field codecs, the application header and the object headers by comparing their
// output, written as hex text, with literal bytes and then decoding it back. Most tests walk a
// table of named cases, so a new case is normally one more row. Short input is covered for each
// group, and the contracts differ: field codecs and the application header throw an int and leave
// the bytes as they were, while an object header reports the mode invalid and may already have
// taken its first three bytes.
struct codec_case {
  char const* name;
  std::function<void(Bytes&)> append;
  // The expected encoding as lowercase hex with single blanks. It is also parsed back to make the
  // truncated input, so it must hold at least one byte.
  char const* bytes;
  // Removes the field and tells whether it read back the appended value.
  std::function<bool(Bytes&)> remove_matches;
  // Depends on the width of the field alone, which is why the signed rows repeat the code of their
  // unsigned counterpart.
  int short_error;
};

// Takes each codec through append, remove and a remove on input that is one byte short. The two
// masking rows append more bits than the field holds, so they read back a smaller value than they
// wrote: 0xFF123456 comes back as 0x123456.
TEST(Dnp3FieldCodecs, AppendLittleEndianAndRemoveFromTheFront) {
  codec_case const cases[] = {
      {"uint8", [](Bytes& b) { appendUINT8(b, 0xAB); }, "ab", [](Bytes& b) { return removeUINT8(b) == 0xAB; }, 291},
      {"uint16", [](Bytes& b) { appendUINT16(b, 0x1234); }, "34 12", [](Bytes& b) { return removeUINT16(b) == 0x1234; },
       276},
      {"int16", [](Bytes& b) { appendINT16(b, -2); }, "fe ff", [](Bytes& b) { return removeINT16(b) == -2; }, 276},
      {"uint24", [](Bytes& b) { appendUINT24(b, 0x123456); }, "56 34 12",
       [](Bytes& b) { return removeUINT24(b) == 0x123456; }, 259},
      {"uint24 drops the high byte", [](Bytes& b) { appendUINT24(b, 0xFF123456); }, "56 34 12",
       [](Bytes& b) { return removeUINT24(b) == 0x123456; }, 259},
      {"uint32", [](Bytes& b) { appendUINT32(b, 0x12345678); }, "78 56 34 12",
       [](Bytes& b) { return removeUINT32(b) == 0x12345678; }, 240},
      {"int32", [](Bytes& b) { appendINT32(b, -100000); }, "60 79 fe ff",
       [](Bytes& b) { return removeINT32(b) == -100000; }, 240},
      {"uint48", [](Bytes& b) { appendUINT48(b, 0xA1B2C3D4E5F6); }, "f6 e5 d4 c3 b2 a1",
       [](Bytes& b) { return removeUINT48(b) == 0xA1B2C3D4E5F6; }, 201},
      {"uint48 keeps the low 48 bits", [](Bytes& b) { appendUINT48(b, 0xFFFF000000000001); }, "01 00 00 00 00 00",
       [](Bytes& b) { return removeUINT48(b) == 1; }, 201},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The byte already in the buffer proves that append adds at the back and leaves earlier
    // content alone.
    Bytes b = hex("ee");
    c.append(b);
    EXPECT_EQ(hex(b), std::string("ee ") + c.bytes);
    // Trades the leading marker for a trailing one, so the field is now at the front with a
    // foreign byte behind it. For uint16 the buffer goes from "ee 34 12" to "34 12 99", and a
    // correct remove leaves "99".
    b.pop_front();
    b.push_back(0x99);
    EXPECT_TRUE(c.remove_matches(b));
    EXPECT_EQ(hex(b), "99") << "only the field is taken";

    // One byte short: the code is thrown and the bytes stay.
    Bytes whole = hex(c.bytes);
    // For the one-byte field this gives an empty buffer, so that row also covers removal from
    // nothing.
    Bytes cut(whole.begin(), whole.end() - 1);
    Bytes before = cut;
    try {
      // The returned bool does not matter here. The failure on the next line is reached only when
      // the codec returns instead of throwing.
      c.remove_matches(cut);
      ADD_FAILURE() << "no throw";
    } catch (int code) {
      EXPECT_EQ(code, c.short_error);
    }
    // Catches a codec that pops bytes before it has checked that enough of them remain.
    EXPECT_EQ(cut, before);
  }
}

TEST(Dnp3FieldCodecs, RemoveUint32OnThreeBytesThrows240AndKeepsThem) {
  Bytes b = hex("01 02 03");
  // The inner catch checks the value and must rethrow, because EXPECT_THROW sees only the type and
  // would report a missing exception if the int were swallowed.
  EXPECT_THROW(
      {
        try {
          removeUINT32(b);
        } catch (int code) {
          EXPECT_EQ(code, 240);
          throw;
        }
      },
      int);
  EXPECT_EQ(hex(b), "01 02 03");
}

// Both ends are compared after the successful and after the failed move, so bytes that are lost or
// duplicated on either side show up.
TEST(Dnp3FieldCodecs, MoveBytesMovesTheFrontOrThrows312AndMovesNothing) {
  Bytes from = hex("01 02 03 04"), to = hex("aa");
  moveBytes(from, to, 3);
  EXPECT_EQ(hex(from), "04");
  EXPECT_EQ(hex(to), "aa 01 02 03");
  try {
    // Only 04 is left, so asking for two must fail before the first byte moves. A partial move
    // would leave the source empty and put 04 at the end of the target.
    moveBytes(from, to, 2);
    ADD_FAILURE() << "no throw";
  } catch (int code) {
    EXPECT_EQ(code, 312);
  }
  EXPECT_EQ(hex(from), "04");
  EXPECT_EQ(hex(to), "aa 01 02 03");
  Bytes other = hex("bb");
  appendBytes(other, to);
  EXPECT_EQ(hex(other), "bb aa 01 02 03");
  EXPECT_EQ(hex(to), "aa 01 02 03") << "appendBytes copies";
}

// A byte takes three characters and the terminator one more, so n bytes need 3n + 1. Three bytes
// need 10, size 9 has room for two (7), size 4 for exactly one, and sizes 3 and 1 only for the
// terminator.
TEST(Dnp3FieldCodecs, HexReprStopsAtTheLastWholeByteThatFits) {
  struct {
    unsigned size;
    char const* text;
  } const cases[] = {{32, "05 64 0a "}, {10, "05 64 0a "}, {9, "05 64 "}, {4, "05 "}, {3, ""}, {1, ""}};
  for (auto const& c : cases) {
    char buffer[32];
    // With a known filler, a zero that happens to lie on the stack cannot pass for the terminator
    // that hex_repr must write.
    std::memset(buffer, 'x', sizeof buffer);
    hex_repr(hex("05 64 0a"), buffer, c.size);
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
}

// --- application header ---------------------------------------------------

TEST(Dnp3ApplicationHeader, EncodesTwoOrFourBytesAndDecodesThemBack) {
  using application::function_codes;
  struct {
    char const* name;
    bool fir, fin, con, uns;
    std::uint8_t sequence;
    function_codes function;
    // Given in every row but expected on the wire only for function codes of 128 and above. The
    // read row passes 0xFFFF to show that it is dropped.
    std::uint16_t iin;
    // The first byte is FIR 0x80, FIN 0x40, CON 0x20 and UNS 0x10 plus the sequence in the low
    // four bits, so all four flags with sequence 5 give f5. The function code follows, then the
    // IIN with its low byte first: 0x0480 becomes "80 04".
    char const* bytes;
  } const cases[] = {
      {"response with restart and parameter error", true, true, false, false, 0, function_codes::response, 0x0480,
       "c0 81 80 04"},
      {"read request keeps no IIN", true, true, false, false, 3, function_codes::read, 0xFFFF, "c3 01"},
      {"unsolicited with confirm", true, true, true, true, 5, function_codes::unsolicited_response, 0x0100,
       "f5 82 00 01"},
      {"confirm", true, true, false, true, 15, function_codes::confirm, 0, "df 00"},
      {"middle fragment, sequence cut to 4 bits", false, false, false, false, 0x17, function_codes::response, 0,
       "07 81 00 00"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    application::header h(c.fir, c.fin, c.con, c.uns, c.sequence, c.function, c.iin);
    Bytes b;
    h.encode(b);
    EXPECT_EQ(hex(b), c.bytes);

    // Stands for the first byte of the objects after the header; decode must stop in front of it.
    b.push_back(0x3C);
    application::header back;
    back.decode(b);
    EXPECT_EQ(hex(b), "3c");
    EXPECT_EQ(back.get_first(), c.fir);
    EXPECT_EQ(back.get_final(), c.fin);
    EXPECT_EQ(back.get_confirm(), c.con);
    EXPECT_EQ(back.get_unsolicited(), c.uns);
    // The header keeps four bits of the sequence, so the row with 0x17 reads back 7.
    EXPECT_EQ(back.get_seq_num(), c.sequence & 0x0F);
    EXPECT_EQ(back.get_function_code(), c.function);
    // Requests carry no IIN, so decode has to yield 0 for them instead of taking the following
    // bytes for one.
    EXPECT_EQ(back.get_iin(), static_cast<int>(c.function) >= 128 ? c.iin : 0);
  }
}

// Covers changing a header after construction, and the free functions that read fields of a raw
// fragment without consuming it.
TEST(Dnp3ApplicationHeader, SetConfirmAndTheRawReaders) {
  application::header h(true, true, false, false, 2, application::function_codes::response, 0x0080);
  // Confirm is bit 0x20 of the first byte, so c2 becomes e2 and nothing else changes.
  h.set_confirm(true);
  Bytes b;
  h.encode(b);
  EXPECT_EQ(hex(b), "e2 81 80 00");
  h.set_confirm(false);
  // encode appends, so without this the second header would follow the first one.
  b.clear();
  h.encode(b);
  EXPECT_EQ(hex(b), "c2 81 80 00");

  Bytes raw = hex("c9 81 80 04 01 02");
  EXPECT_EQ(application::get_function_code(raw), application::function_codes::response);
  EXPECT_EQ(application::get_sequence_number(raw), 9);
  EXPECT_EQ(application::get_iin(raw), 0x0480);
  EXPECT_EQ(raw.size(), 6u) << "the raw readers leave the fragment";
  // The fragment ends before its function code. The raw readers then fall back to confirm and to
  // an IIN of 0, where decode would throw.
  Bytes one = hex("c9");
  EXPECT_EQ(application::get_function_code(one), application::function_codes::confirm);
  EXPECT_EQ(application::get_iin(one), 0);
}

// Function 0x81 is a response and needs two IIN bytes, so even three bytes are too short. The cuts
// fall before the control byte, before the function code, before the IIN and inside it.
TEST(Dnp3ApplicationHeader, DecodeOfAShortFragmentThrowsAndKeepsIt) {
  for (char const* bytes : {"", "c0", "c0 81", "c0 81 80"}) {
    Bytes b = hex(bytes);
    Bytes before = b;
    application::header h;
    EXPECT_THROW(h.decode(b), int) << bytes;
    // The header must be left whole even when its first bytes could be read, so a decode that
    // takes field after field has to check the length first or put them back.
    EXPECT_EQ(b, before);
  }
}

// Sequence numbers run from 0 to 15, so the marker 255 can never equal a real one. 254 is tested
// to show that the marker is that one value and not a range.
TEST(Dnp3ApplicationHeader, SequenceNumbersWrapAtSixteenAnd255ExpectsNothing) {
  EXPECT_EQ(application::inc_seq_num(14), 15);
  EXPECT_EQ(application::inc_seq_num(15), 0);
  EXPECT_EQ(application::dec_seq_num(0), 15);
  EXPECT_EQ(application::dec_seq_num(7), 6);
  std::uint8_t s = 3;
  EXPECT_FALSE(application::is_nothing_expected(s));
  application::set_nothing_expected(s);
  EXPECT_EQ(s, 255);
  EXPECT_TRUE(application::is_nothing_expected(s));
  EXPECT_FALSE(application::is_nothing_expected(254));
}

// --- object headers -------------------------------------------------------

struct object_case {
  char const* name;
  char const* bytes;
  int mode;
  // Width in bytes of the index or size in front of each object, 0 when there is none. It is the
  // decoded width, not the code in the qualifier: code 3 means 4 bytes.
  int prefix_size;
  // Fields that the mode does not use are expected to be 0, so decode must not leave stray values
  // in them.
  std::uint32_t count, start, stop;
  // What decode leaves.
  char const* left;
};

// A header is group, variation and qualifier, then the range fields. Bits 4 to 6 of the qualifier
// are the prefix code and the low four bits the range code: 0x28 is a 2-byte index with a 2-byte
// count, so "03 00" reads as 3. When the range is short or the combination is not allowed, the
// three leading bytes are gone but the range bytes remain; with fewer than three bytes nothing is
// taken.
TEST(Dnp3ObjectHeader, DecodeByQualifier) {
  using namespace object;
  object_case const cases[] = {
      {"1-byte start and stop", "01 02 00 03 07 ff", range, 0, 0, 3, 7, "ff"},
      {"2-byte start and stop", "01 02 01 00 00 2c 01", range, 0, 0, 0, 300, ""},
      {"4-byte start and stop", "01 02 02 01 00 00 00 00 00 01 00", range, 0, 0, 1, 65536, ""},
      {"all objects", "3c 02 06 3c 03 06", all, 0, 0, 0, 0, "3c 03 06"},
      {"1-byte count", "1e 01 07 05", count_no_index, 0, 5, 0, 0, ""},
      {"2-byte count", "1e 01 08 34 12", count_no_index, 0, 0x1234, 0, 0, ""},
      {"4-byte count", "1e 01 09 01 00 01 00", count_no_index, 0, 0x10001, 0, 0, ""},
      {"0x17: 1-byte index, 1-byte count", "0c 01 17 01 05", count_with_index, 1, 1, 0, 0, "05"},
      {"0x28: 2-byte index, count 3", "0c 01 28 03 00", count_with_index, 2, 3, 0, 0, ""},
      {"0x39: 4-byte index, 4-byte count", "0c 01 39 02 00 00 00", count_with_index, 4, 2, 0, 0, ""},
      {"0x4b: 1-byte size", "46 05 4b 01", variable, 1, 1, 0, 0, ""},
      {"0x5b: 2-byte size, count 1", "46 05 5b 01", variable, 2, 1, 0, 0, ""},
      {"0x6b: 4-byte size", "46 05 6b 02 aa", variable, 4, 2, 0, 0, "aa"},
      {"0x17 without its count", "0c 01 17", invalid, 0, 0, 0, 0, ""},
      {"start without stop", "01 02 00 03", invalid, 0, 0, 0, 0, "03"},
      {"2-byte range cut", "01 02 01 00 00 2c", invalid, 0, 0, 0, 0, "00 00 2c"},
      {"4-byte count cut", "1e 01 09 01 00 01", invalid, 0, 0, 0, 0, "01 00 01"},
      {"0x5b without its count", "46 05 5b", invalid, 0, 0, 0, 0, ""},
      {"two bytes only", "01 02", invalid, 0, 0, 0, 0, "01 02"},
      {"empty", "", invalid, 0, 0, 0, 0, ""},
      {"range code 3", "01 02 03 00 00", invalid, 0, 0, 0, 0, "00 00"},
      {"range code 11 without a size prefix", "01 02 0b 01", invalid, 0, 0, 0, 0, "01"},
      {"range code 15", "01 02 0f 01", invalid, 0, 0, 0, 0, "01"},
      {"index prefix with a range", "01 02 10 00 05", invalid, 0, 0, 0, 0, "00 05"},
      {"index prefix with all objects", "01 02 26", invalid, 0, 0, 0, 0, ""},
      {"size prefix with a count", "46 05 57 01", invalid, 0, 0, 0, 0, "01"},
      {"4-byte size prefix with a range", "01 02 60 00 05", invalid, 0, 0, 0, 0, "00 05"},
      {"4-byte size prefix with all objects", "01 02 66", invalid, 0, 0, 0, 0, ""},
      {"prefix code 7", "01 02 77 01", invalid, 0, 0, 0, 0, "01"},
      {"prefix code 7 all objects", "01 02 76", invalid, 0, 0, 0, 0, ""},
      {"prefix code 7 range 11", "01 02 7b 01", invalid, 0, 0, 0, 0, "01"},
      {"bit 7 set reads as prefix 0", "01 02 80 03 07", range, 0, 0, 3, 7, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = hex(c.bytes);
    header h;
    // Starts from a valid mode, so that a decode which returns early without setting invalid fails
    // the bad rows.
    h.mode = range;
    h.decode(b);
    EXPECT_EQ(h.mode, c.mode);
    // After an invalid header only the mode and the remaining bytes are checked; the other fields
    // are left open.
    if (c.mode != invalid) {
      EXPECT_EQ(h.prefix_size, c.prefix_size);
      EXPECT_EQ(h.count, c.count);
      EXPECT_EQ(h.start, c.start);
      EXPECT_EQ(h.stop, c.stop);
    }
    EXPECT_EQ(hex(b), c.left);
  }
}

// Tries every proper prefix, from empty to one byte short, for each field width. Callers may rely
// on the mode alone and need no try block around decode.
TEST(Dnp3ObjectHeader, AHeaderCutAnywhereIsInvalidAndNeverThrows) {
  for (char const* whole : {"01 02 00 03 07", "01 02 01 00 00 2c 01", "01 02 02 01 00 00 00 00 00 01 00",
                            "1e 01 09 01 00 01 00", "0c 01 28 03 00", "0c 01 39 02 00 00 00", "46 05 6b 02"}) {
    Bytes full = hex(whole);
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      Bytes b(full.begin(), full.begin() + static_cast<long>(cut));
      object::header h;
      EXPECT_NO_THROW(h.decode(b));
      EXPECT_EQ(h.mode, object::invalid) << whole << " cut at " << cut;
    }
  }
}

// Values up to 255 get one byte, up to 65535 two, and larger ones four. For a range the larger end
// decides for both, so 256..10 uses two bytes each, and the order of the ends is not checked.
// Prefix sizes 1, 2 and 4 become the codes 1, 2 and 3 in the high half of the qualifier; size 3
// has no code and is written as 0.
TEST(Dnp3ObjectHeader, EncodersPickTheSmallestFieldsAndDecodeBack) {
  struct {
    char const* name;
    std::function<void(Bytes&)> encode;
    char const* bytes;
  } const cases[] = {
      {"all objects", [](Bytes& b) { object::encode_header_all_objects(b, 60, 1); }, "3c 01 06"},
      {"count 3, no prefix", [](Bytes& b) { object::encode_header_count(b, 30, 1, 3, 0); }, "1e 01 07 03"},
      {"count 255, 1-byte index", [](Bytes& b) { object::encode_header_count(b, 2, 1, 255, 1); }, "02 01 17 ff"},
      {"count 256, 2-byte index", [](Bytes& b) { object::encode_header_count(b, 2, 1, 256, 2); }, "02 01 28 00 01"},
      {"count 65535, 4-byte index", [](Bytes& b) { object::encode_header_count(b, 2, 1, 65535, 4); },
       "02 01 38 ff ff"},
      {"count 65536", [](Bytes& b) { object::encode_header_count(b, 2, 1, 65536, 0); }, "02 01 09 00 00 01 00"},
      {"prefix size 3 has no code", [](Bytes& b) { object::encode_header_count(b, 2, 1, 1, 3); }, "02 01 07 01"},
      {"range 0..255", [](Bytes& b) { object::encode_header_range(b, 1, 2, 0, 255); }, "01 02 00 00 ff"},
      {"range 0..300", [](Bytes& b) { object::encode_header_range(b, 1, 2, 0, 300); }, "01 02 01 00 00 2c 01"},
      {"range 256..10", [](Bytes& b) { object::encode_header_range(b, 1, 2, 256, 10); }, "01 02 01 00 01 0a 00"},
      {"range 0..65536", [](Bytes& b) { object::encode_header_range(b, 1, 2, 0, 65536); },
       "01 02 02 00 00 00 00 00 00 01 00"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b;
    c.encode(b);
    EXPECT_EQ(hex(b), c.bytes);
    // decode consumes its input, and the group and variation are compared with the encoded bytes
    // afterwards.
    Bytes copy = b;
    object::header h;
    h.decode(copy);
    EXPECT_NE(h.mode, object::invalid);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(h.group, b[0]);
    EXPECT_EQ(h.variation, b[1]);
  }
}

// Numbers are printed in decimal, so the count "34 12" shows as 4660. With an index prefix the
// line gives the index size and not the count, and codes without a name leave their text empty, as
// 0x7f does for both.
TEST(Dnp3ObjectHeader, TraceLine) {
  struct {
    char const* bytes;
    char const* line;
  } const cases[] = {
      {"01 02 00 03 07", "OH: Grp: 1, Var: 2, Pfx: no pfx (0), Rng: 1b s-s idx (0) , Mode: range, Start: 3, Stop: 7\n"},
      {"3c 01 06", "OH: Grp: 60, Var: 1, Pfx: no pfx (0), Rng: no range (6) , Mode: all\n"},
      {"1e 01 08 34 12", "OH: Grp: 30, Var: 1, Pfx: no pfx (0), Rng: 2b cnt obj (8) , Mode: cnt no idx, Count: 4660\n"},
      {"0c 01 28 03 00", "OH: Grp: 12, Var: 1, Pfx: 2b idx (2), Rng: 2b cnt obj (8) , Mode: cnt w idx, Idx Sz: 2\n"},
      {"46 05 5b 01", "OH: Grp: 70, Var: 5, Pfx: 2b sz (5), Rng: 1b cnt var (11) , Mode: variable\n"},
      {"01 02 7f", "OH: Grp: 1, Var: 2, Pfx:  (7), Rng:  (15) , Mode: invalid\n"},
  };
  for (auto const& c : cases) {
    Bytes b = hex(c.bytes);
    object::header h;
    h.decode(b);
    ::testing::internal::CaptureStdout();
    // trace prints to standard output, which is why the call sits between starting the capture and
    // reading it. The expected text includes the newline.
    h.trace();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
  }
}

}  // namespace
}  // namespace zlb::dnp3
