// The two file formats byte for byte: copies read with zlib directly, damaged
// and cut copies, record limits, unknown keys, bad checksums and messages.
#include "zlb/configs/agent.h"

#include "zlb/configs/record.h"
#include "zlb/configs/store-test-support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <sstream>

namespace {

using namespace zlb::configs;
using namespace zlb::configs::testing;

// Bit-by-bit CRC-16/MCRF4XX, independent of the store's table.
std::uint16_t slow_crc(const std::string& data) {
  // The register starts at 0xFFFF and is returned without a final inversion, so empty data gives
  // ffff.
  std::uint16_t crc = 0xFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    // Works from the low bit up, with 0x8408 as the polynomial in reflected bit order.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
  }
  return crc;
}

struct parsed {
  std::string key, value;
};

// Takes a record sequence apart as a foreign reader would, checking every
// byte of every record.
std::vector<parsed> parse_records(const std::string& bytes) {
  std::vector<parsed> out;
  // A record has 33 bytes of key, a space, 4 checksum digits, a space and 197 bytes of value: 33 +
  // 1 + 4 + 1 + 197 = 236.
  EXPECT_EQ(0u, bytes.size() % 236);
  for (size_t at = 0; at + 236 <= bytes.size(); at += 236) {
    std::string r = bytes.substr(at, 236);
    // The search stops at the field's end: a key that fills all 33 bytes without a terminator gets
    // length 33 and fails the next expectation.
    std::string key(r.c_str(), strnlen(r.c_str(), 33));
    EXPECT_LE(key.size(), 32u);
    // The rest of the field must be zeros, so leftover memory in a record would be noticed.
    EXPECT_EQ(std::string(33 - key.size(), '\0'), r.substr(key.size(), 33 - key.size()));
    EXPECT_EQ(' ', r[33]);
    EXPECT_EQ(' ', r[38]);
    std::string value(r.c_str() + 39, strnlen(r.c_str() + 39, 197));
    EXPECT_LE(value.size(), 196u);
    EXPECT_EQ(std::string(197 - value.size(), '\0'), r.substr(39 + value.size()));
    char sum[5];
    // The checksum covers the key and value characters joined directly, without the space, the
    // terminators or the padding.
    std::snprintf(sum, sizeof sum, "%04x", slow_crc(key + value));
    EXPECT_EQ(std::string(sum), r.substr(34, 4)) << key;
    out.push_back({key, value});
  }
  return out;
}

unsigned long be32(const std::string& b, size_t at) {
  // Each byte goes through unsigned char first, because a plain char above 127 could be negative
  // and would fill the upper bits. The bytes 0, 0, 1, 2 give 258.
  return (static_cast<unsigned long>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<unsigned long>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<unsigned long>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<unsigned long>(static_cast<unsigned char>(b[at + 3]));
}

class files_test : public ::testing::TestWithParam<bool> {
 protected:
  zt::platform::testing::temp_root root;
  bool compressed() const { return GetParam(); }
  // Stores made here share one base path, so a second one reads what the first one saved.
  std::unique_ptr<agent> make(int max_records = 5000) {
    return std::make_unique<agent>(base, 3, max_records, true, false, compressed());
  }
  std::string copy(int n) const { return root(std::string(base) + "." + std::to_string(n)); }
  // The record sequence a copy holds, unpacked with zlib itself when compressed.
  std::string records_of(const std::string& file) {
    std::string bytes = slurp(file);
    if (!compressed()) return bytes;
    // The header is 8 bytes: 4 fixed ones and a 4-byte checksum. The zlib stream follows.
    EXPECT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string("\xDC\xBA\x22\x88"), bytes.substr(0, 4));
    // uncompress() must be given its room in advance and fails when the data does not fit. 4 MiB
    // is ample: 42 records take 9912 bytes.
    std::string plain(1 << 22, '\0');
    uLongf length = plain.size();
    EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                               reinterpret_cast<const Bytef*>(bytes.data() + 8), bytes.size() - 8));
    plain.resize(length);
    // The header holds the Adler-32 of the unpacked records, high byte first; 1 is the sum's
    // starting value.
    EXPECT_EQ(adler32(1, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())),
              be32(bytes, 4));
    return plain;
  }
};

INSTANTIATE_TEST_SUITE_P(formats, files_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

TEST_P(files_test, ACopyReadWithoutTheStoreHoldsEveryRecord) {
  auto s = make();
  element_set e(*s, 40);
  // Both strings are too long on purpose: the 40 characters of the key are cut to 32 and the 250
  // of the value to 196, which leaves room for a terminator in each field.
  element longest(*s, std::string(40, 'z').c_str(), std::string(250, 'q').c_str());
  e.set_generation(6);
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));
  auto records = parse_records(records_of(copy(1)));
  // One control record, 40 elements and the long one make 42.
  ASSERT_EQ(42u, records.size());
  EXPECT_EQ("config-control", records[0].key);
  EXPECT_EQ("ver=1", records[0].value);
  for (int i = 0; i < 40; ++i) {
    // The control record comes first, so element i is in record i + 1.
    EXPECT_EQ(key_of(i), records[i + 1].key);
    EXPECT_EQ(value_of(i, 6), records[i + 1].value);
  }
  EXPECT_EQ(std::string(32, 'z'), records[41].key);
  EXPECT_EQ(std::string(196, 'q'), records[41].value);
}

TEST_P(files_test, TheFileOfAnEmptyStoreIsTheControlRecordAlone) {
  auto s = make();
  std::ostringstream log;
  ::mkdir(root("/tmp").c_str(), 0755);
  // An export does not need a saved copy: this store has not been written, which is why its
  // version is 0.
  ASSERT_TRUE(s->export_config("/tmp/empty", false, log, false, false));
  std::string bytes = slurp(root("/tmp/empty"));
  if (!compressed()) {
    EXPECT_EQ(236u, bytes.size());
  }
  auto records = parse_records(records_of(root("/tmp/empty")));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("config-control", records[0].key);
  EXPECT_EQ("ver=0", records[0].value);
}

// Copy 1 holds version 1 (generation 1), copy 2 version 2 (generation 2).
class damage_test : public files_test {
 protected:
  // The intact bytes of copy 2, from which each damaged variant is made.
  std::string newest;
  void SetUp() override {
    auto s = make();
    element_set e(*s, 4);
    std::ostringstream log;
    for (int g = 1; g <= 2; ++g) {
      e.set_generation(g);
      ASSERT_TRUE(s->write(log, false, false));
    }
    newest = slurp(copy(2));
  }
  // What a fresh store loads: its version and generation.
  std::pair<unsigned long, int> load() {
    // Each call makes a new store, so no value from an earlier load can hide a failed one. A
    // refused read gives the pair 0 and -1, which matches neither saved configuration.
    auto s = make();
    element_set e(*s, 4);
    std::ostringstream log;
    ::testing::internal::CaptureStdout();
    bool ok = s->read(log, false);
    ::testing::internal::GetCapturedStdout();
    if (!ok) return {0, -1};
    return {s->version(), e.generation()};
  }
};

INSTANTIATE_TEST_SUITE_P(formats, damage_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

TEST_P(damage_test, ACopyCutShortIsRefusedAndThePreviousOneLoads) {
  // The undamaged state must load version 2 first, or falling back to version 1 would prove
  // nothing.
  ASSERT_EQ(std::make_pair(2ul, 2), load());
  for (size_t length = 0; length < newest.size(); ++length) {
    // The plain format has no length of its own: a cut between two records
    // reads as a smaller configuration.
    if (!compressed() && length % 236 == 0 && length > 0) continue;
    spit(copy(2), newest.substr(0, length));
    ASSERT_EQ(std::make_pair(1ul, 1), load()) << "cut to " << length << " bytes";
  }
}

// The records a compressed copy unpacks to, or "" when zlib refuses it.
std::string unpacked(const std::string& file_bytes) {
  if (file_bytes.size() < 8) return "";
  std::string plain(1 << 16, '\0');
  uLongf length = plain.size();
  if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &length, reinterpret_cast<const Bytef*>(file_bytes.data() + 8),
                 file_bytes.size() - 8) != Z_OK)
    return "";
  plain.resize(length);
  return plain;
}

TEST_P(damage_test, ACopyWithOneFlippedByteIsRefusedAndThePreviousOneLoads) {
  // What the intact copy unpacks to, needed to judge flips that zlib does not notice.
  const std::string content = compressed() ? unpacked(newest) : newest;
  int refused = 0;
  // The masks flip the whole byte, its lowest bit and its highest bit.
  for (unsigned char mask : {0xFF, 0x01, 0x80}) {
    for (size_t at = 0; at < newest.size(); ++at) {
      // Starts from the intact bytes each time, so the damage does not add up.
      std::string bad = newest;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      spit(copy(2), bad);
      auto loaded = load();
      SCOPED_TRACE("byte " + std::to_string(at) + " flipped with " + std::to_string(mask));
      if (loaded == std::make_pair(1ul, 1)) {
        ++refused;
        continue;
      }
      // Deflate data can change without changing what it unpacks to (another
      // distance to equal bytes, padding bits): then the newest copy is whole.
      ASSERT_TRUE(compressed());
      // A copy that was not refused must have loaded completely, with its own version and
      // generation.
      ASSERT_EQ(std::make_pair(2ul, 2), loaded);
      ASSERT_EQ(content, unpacked(bad));
      // The first 8 bytes are the header. While an intact older copy exists, a change there must
      // lead to that older copy.
      ASSERT_GE(at, 8u);
    }
  }
  EXPECT_GT(refused, 0);
}

TEST_P(damage_test, ADamagedCopyStillLoadsWhenItIsTheOnlyOne) {
  ::unlink(copy(1).c_str());
  // With copy 1 gone there is nothing better to load, so damage that leaves the elements' data
  // intact is tolerated. The same kind of change makes the store prefer copy 1 in the test above.
  std::string bad = newest;
  if (compressed())
    bad[5] = static_cast<char>(bad[5] ^ 0xFF);  // the header checksum only: the stream vouches for the data
  else
    bad[236 + 100] = 'x';  // padding of the first element's record
  spit(copy(2), bad);
  // Version 2 and generation 2 show that both the control record and the elements were still taken
  // from the damaged copy.
  EXPECT_EQ(std::make_pair(2ul, 2), load());
}

TEST_P(files_test, AFileOfMoreRecordsThanTheStoreMayHoldIsRefused) {
  ::mkdir(root("/tmp").c_str(), 0755);
  {
    // Batched, so that the plain writer does not sync 5000 times.
    auto big = std::make_unique<agent>(base, 3, 6000, true, true, compressed());
    element_set e(*big, 5000);  // 5001 records with the control record
    e.set_generation(1);
    std::ostringstream log;
    ASSERT_TRUE(big->export_config("/tmp/5001", false, log, false, false));
    // Without its last element the store exports 4999 elements and the control record, exactly the
    // limit.
    e.items.pop_back();  // 5000 records
    ASSERT_TRUE(big->export_config("/tmp/5000", false, log, false, false));
  }
  auto s = make(5000);
  element_set e(*s, 5000);
  std::ostringstream log;
  EXPECT_FALSE(s->import_config("/tmp/5001", log, false));
  // Both formats name record 5001, the first one over the limit. For the compressed format the
  // file name printed before it is left open.
  if (compressed()) {
    EXPECT_NE(std::string::npos, log.str().find(":5001: too many lines\n")) << log.str();
    EXPECT_EQ(0u, log.str().find("zlb-config: "));
  } else {
    EXPECT_EQ("zlb-config: /tmp/5001:5001: too many lines\n", log.str());
  }
  // The first 5000 records were good, yet no element took a value: the file is refused before
  // loading starts.
  for (auto& item : e.items) EXPECT_STREQ("", item->peek());
  log.str("");
  EXPECT_TRUE(s->import_config("/tmp/5000", log, false)) << log.str();
  // Element 4998 is the last one in the file, so the limit itself is still allowed.
  EXPECT_EQ(value_of(4998, 1), e.items[4998]->peek());
}

TEST_P(files_test, UnknownKeysAreSkippedAndBadRecordsMarkTheirElement) {
  auto s = make();
  element_set e(*s, 3);
  // The key extra sorts before key-0000, so it becomes the second record although it was created
  // last.
  element extra(*s, "extra", "");
  e.set_generation(1);
  extra.set("x=1");
  std::ostringstream log;
  ASSERT_TRUE(s->write(log, false, false));

  // A store that knows the three keys but not "extra", and finds key-0001 damaged.
  std::string bytes = records_of(copy(1));
  // 236 * 3 + 40 is 748. The value starts at offset 39 of its record, so this changes its second
  // character and leaves the stored checksum as it was.
  bytes[236 * 3 + 40] ^= 0x01;  // key-0001's value (after the control record, extra and key-0000)
  // The stream and its header are made valid again, so the record's own checksum is the one thing
  // that does not match.
  if (compressed()) {
    // Rewrite it as a valid stream of the damaged records.
    uLong adler = adler32(1, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    // compressBound() gives the largest size the packed data can take; compress() then reports the
    // real one.
    std::string packed(compressBound(bytes.size()), '\0');
    uLongf length = packed.size();
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(packed.data()), &length,
                             reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    packed.resize(length);
    std::string header = "\xDC\xBA\x22\x88";
    // Appends the checksum high byte first, with shifts of 24, 16, 8 and 0.
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((adler >> shift) & 0xFF);
    bytes = header + packed;
  }
  spit(copy(1), bytes);

  auto t = make();
  // The default dflt makes it visible whether an element took a value from the file.
  element_set known(*t, 3, "dflt");
  ::testing::internal::CaptureStdout();
  log.str("");
  ASSERT_TRUE(t->read(log, true));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(value_of(0, 1), known.items[0]->peek());
  EXPECT_EQ(value_of(2, 1), known.items[2]->peek());
  // The damaged record is not taken: the element keeps its default and is marked corrupt, while
  // its neighbours load normally.
  EXPECT_STREQ("dflt", known.items[1]->peek());
  EXPECT_EQ(corrupt, known.items[1]->state());
  if (!compressed()) {
    // No element accepts the damaged record, so it is reported like an unknown key. Numbers count
    // from 1 with the control record: extra is 2 and key-0001 is 4.
    EXPECT_NE(std::string::npos, out.find("zlb-config: /etc/config/qnv.1:4 unknown key: 'key-0001'\n")) << out;
    EXPECT_NE(std::string::npos, out.find("zlb-config: /etc/config/qnv.1:2 unknown key: 'extra'\n")) << out;
  } else {
    EXPECT_NE(std::string::npos, out.find(":4 unknown key: 'key-0001'\n")) << out;
    EXPECT_NE(std::string::npos, out.find(":2 unknown key: 'extra'\n")) << out;
  }
  // The verbose listing shows every record read.
  EXPECT_NE(std::string::npos, log.str().find("  2:                             extra ")) << log.str();

  // Without verbose nothing goes to standard output.
  auto quiet = make();
  element_set q(*quiet, 3);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(quiet->read(log, false));
  // The same file with the same two problems is read here, so the silence comes from the verbose
  // argument.
  EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

TEST_P(files_test, ReadersReportWhyAFileIsRefused) {
  auto s = make();
  ::mkdir(root("/tmp").c_str(), 0755);
  // Three bytes are too few even for the fixed start of a header. The expected message is the same
  // whether the store itself is plain or compressed.
  spit(root("/tmp/short"), "\xDC\xBA\x22");
  std::ostringstream log;
  EXPECT_FALSE(s->import_config("/tmp/missing", log, true));
  EXPECT_FALSE(s->import_config("/tmp/short", log, true));
  // Both refusals go to one stream, so their order is checked too.
  EXPECT_EQ("reading config: /tmp/missing: read open failed: No such file or directory\n"
            "reading config: /tmp/short: read header failed: file too short\n",
            log.str());
}

TEST(compressed_file, AWrongHeaderChecksumIsReportedButTheIntactStreamLoads) {
  zt::platform::testing::temp_root root;
  ::mkdir(root("/tmp").c_str(), 0755);
  agent s(base, 3, 5000, true, false, true);
  element_set e(s, 5);
  e.set_generation(3);
  std::ostringstream log;
  ASSERT_TRUE(s.export_config("/tmp/backup", false, log, false, false));
  std::string bytes = slurp(root("/tmp/backup"));

  agent t(base, 3, 5000, true, false, true);
  element_set f(t, 5);
  std::string bad = bytes;
  // Byte 6 is in the header's checksum, bytes 4 to 7, so the stream itself is untouched.
  bad[6] ^= 0x10;
  spit(root("/tmp/backup"), bad);
  // The mismatch is written to the log, but the import succeeds and generation 3 arrives.
  ASSERT_TRUE(t.import_config("/tmp/backup", log, false));
  EXPECT_NE(std::string::npos, log.str().find(" checksum failed.\n")) << log.str();
  EXPECT_EQ(0u, log.str().find("zlb-config: "));
  EXPECT_EQ(3, f.generation());

  agent u(base, 3, 5000, true, false, true);
  element_set g(u, 5);
  bad = bytes;
  // Twelve bytes into the stream: here the packed data itself is hit, so the import must fail and
  // leave the elements unset.
  bad[20] ^= 0x10;  // inside the zlib stream
  spit(root("/tmp/backup"), bad);
  EXPECT_FALSE(u.import_config("/tmp/backup", log, false));
  EXPECT_STREQ("", g.items[0]->peek());
}

// An element of its own kind, counting the records it is offered.
class counting_element : public element {
 public:
  using element::element;
  int offers = 0;
  // Counts the offer and hands back the base class's answer, so counting does not change who takes
  // a record.
  bool load(const char* rec, bool keep_stored, bool check_only) override {
    ++offers;
    return element::load(rec, keep_stored, check_only);
  }
};

TEST(store_read, ElementsOfTheirOwnKindAreOfferedEveryRecordInKeyOrder) {
  zt::platform::testing::temp_root root;
  {
    agent w(base, 3, 5000, true, false, false);
    element a(w, "a", "1"), m(w, "m", "2"), z(w, "z", "3");
    std::ostringstream log;
    ASSERT_TRUE(w.write(log, false, false));
  }
  agent s(base, 3, 5000, true, false, false);
  element a(s, "a", ""), z(s, "z", "");
  // Created after z, yet placed between a and z by its key. Asked in order of creation, z would
  // take its own record first and m would be offered fewer than four.
  counting_element m(s, "m", "");
  std::ostringstream log;
  ASSERT_TRUE(s.read(log, false));
  EXPECT_STREQ("1", a.peek());
  EXPECT_STREQ("2", m.peek());
  EXPECT_STREQ("3", z.peek());
  // Per pass (check, then load): the records of "m" and "z"; "a" is taken before.
  EXPECT_EQ(4, m.offers);
}

TEST(compressed_file, ExportsOfAPlainStoreCanBeCompressed) {
  zt::platform::testing::temp_root root;
  ::mkdir(root("/tmp").c_str(), 0755);
  agent s(base, 3, 5000, true, false, false);
  element_set e(s, 3);
  std::ostringstream log;
  ASSERT_TRUE(s.export_config("/tmp/plain", false, log, false, false));
  // The second argument asks for compression in this export, although the store itself is plain.
  ASSERT_TRUE(s.export_config("/tmp/packed", true, log, false, false));
  // Three elements and the control record make 4 records, 944 bytes.
  EXPECT_EQ(4u * 236u, slurp(root("/tmp/plain")).size());
  EXPECT_EQ(std::string("\xDC\xBA\x22\x88"), slurp(root("/tmp/packed")).substr(0, 4));
}

}  // namespace

TEST(inspect, lists_the_whole_records_and_counts_the_others_without_loading_any) {
  zt::platform::testing::temp_root root;
  ::mkdir(root("/tmp").c_str(), 0755);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    agent s(base, 3, 5000, true, false, compressed);
    element_set e(s, 6);
    e.set_generation(4);
    std::ostringstream log;
    ASSERT_TRUE(s.write(log, false, false)) << log.str();
    ASSERT_TRUE(s.export_config("/tmp/backup", false, log, false, false));
    const std::string bytes = slurp(root("/tmp/backup"));
    // The file holds generation 4 and memory now holds 5, so a value loaded by mistake would show.
    e.set_generation(5);

    // The same object is used for the later calls, which must refill it: the record count goes
    // from 6 to 5 and back to 6.
    agent::contents c;
    ASSERT_TRUE(s.inspect("/tmp/backup", c, log)) << log.str();
    EXPECT_EQ(c.damaged, 0);
    EXPECT_EQ(c.version, s.version());
    ASSERT_EQ(c.records.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.records[key_of(i)], value_of(i, 4));
    EXPECT_EQ(e.generation(), 5) << "nothing loaded";
    EXPECT_EQ(c.records.count("config-control"), 0u) << "the control record is the version";

    if (!compressed) {
      // One value byte of the third record changed: that record is not whole.
      std::string bad = bytes;
      // Counted from 0 with the control record, record 3 belongs to element 2, the key missing
      // below.
      bad[3 * 236 + 40] ^= 0x01;
      spit(root("/tmp/backup"), bad);
      ASSERT_TRUE(s.inspect("/tmp/backup", c, log));
      EXPECT_EQ(c.damaged, 1);
      EXPECT_EQ(c.records.size(), 5u);
      EXPECT_EQ(c.records.count(key_of(2)), 0u);
      // Without its control record a file has no version.
      spit(root("/tmp/backup"), bytes.substr(236));
      ASSERT_TRUE(s.inspect("/tmp/backup", c, log));
      // Version 0 stands for a missing control record; the six element records are still listed.
      EXPECT_EQ(c.version, 0u);
      EXPECT_EQ(c.records.size(), 6u);
    } else {
      // The header's checksum changed: the stream is whole, the file is not.
      std::string bad = bytes;
      bad[6] ^= 0x10;
      spit(root("/tmp/backup"), bad);
      ASSERT_TRUE(s.inspect("/tmp/backup", c, log));
      // Here damaged counts the header's wrong checksum, not a record.
      EXPECT_EQ(c.damaged, 1);
      // A stream cut short is no store at all.
      spit(root("/tmp/backup"), bytes.substr(0, bytes.size() / 2));
      // Unlike a damaged record, a broken stream makes the call itself fail.
      EXPECT_FALSE(s.inspect("/tmp/backup", c, log));
    }
    EXPECT_EQ(e.generation(), 5);
  }
}
