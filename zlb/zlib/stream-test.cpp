// The zlib stream wrapper against zlib's own one-shot calls.
#include "zlb/zlib/stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using zlb::zlib::stream;

// Makes the same bytes on every run from a fixed seed, so results can be compared between runs.
// The text has 25 characters and the index is taken modulo 25, so the terminator is never picked;
// so small an alphabet also compresses well.
std::vector<unsigned char> sample(size_t n) {
  std::vector<unsigned char> v(n);
  unsigned x = 12345;
  for (auto& c : v) {
    x = x * 1103515245 + 12345;
    c = static_cast<unsigned char>("config-control ver=1;a=b "[(x >> 16) % 25]);
  }
  return v;
}

// Compresses in steps of `in_step` input bytes and `out_step` output bytes.
std::vector<unsigned char> compress_steps(stream& s, std::vector<unsigned char> data, int in_step, int out_step) {
  std::vector<unsigned char> out;
  std::vector<unsigned char> chunk(out_step);
  size_t pos = 0;
  while (pos < data.size()) {
    int len = static_cast<int>(std::min<size_t>(in_step, data.size() - pos));
    unsigned char* in = data.data() + pos;
    int in_len = len;
    // process moves in and o forward and lowers the lengths, so one input step may take several
    // calls, each with an empty chunk. For 50000 bytes in steps of 236 there are 212 steps, the
    // last of 204 bytes.
    while (in_len > 0) {
      unsigned char* o = chunk.data();
      int o_len = out_step;
      EXPECT_EQ(Z_OK, s.process(in, in_len, o, o_len, false));
      out.insert(out.end(), chunk.data(), o);
    }
    pos += len;
  }
  // With the input used up, the finish flag is passed until the stream reports its end, since the
  // remaining output may not fit into one chunk.
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    unsigned char* in = nullptr;
    int in_len = 0;
    unsigned char* o = chunk.data();
    int o_len = out_step;
    rc = s.process(in, in_len, o, o_len, true);
    EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    // EXPECT_TRUE records a failure but does not stop, so without this break an error code would
    // loop for ever.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk.data(), o);
  }
  return out;
}

TEST(ZlibStream, CompressesToAZlibFormatStreamThatZlibReads) {
  auto data = sample(50000);
  stream s(zlb::zlib::compress);
  auto packed = compress_steps(s, data, 236, 1024);
  // RFC 1950 header: deflate with a 32 KiB window, check bits valid.
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(0x78, packed[0]);
  // For example, the header 0x78 0x9C is 30876, which is 31 * 996.
  EXPECT_EQ(0, (packed[0] * 256 + packed[1]) % 31);
  // crc() is expected to be the Adler-32 of the uncompressed data, which starts from 1, and not a
  // CRC-32.
  EXPECT_EQ(adler32(1, data.data(), static_cast<uInt>(data.size())), s.crc());
  EXPECT_EQ(data.size(), s.total_in());
  EXPECT_EQ(packed.size(), s.total_out());

  std::vector<unsigned char> back(data.size());
  // Passed in as the room available and changed by uncompress to the length actually written.
  uLongf back_len = back.size();
  ASSERT_EQ(Z_OK, uncompress(back.data(), &back_len, packed.data(), packed.size()));
  EXPECT_EQ(data.size(), back_len);
  EXPECT_EQ(data, back);

  // After reset the same object makes the same stream again.
  ASSERT_EQ(Z_OK, s.reset());
  // The step sizes differ from the first run on purpose of the check: the packed bytes must not
  // depend on how the input and output were cut up.
  EXPECT_EQ(packed, compress_steps(s, data, 1000, 77));
}

TEST(ZlibStream, DecompressesInSmallStepsAndReportsTheEnd) {
  auto data = sample(20000);
  std::vector<unsigned char> packed(compressBound(data.size()));
  uLongf packed_len = packed.size();
  ASSERT_EQ(Z_OK, compress(packed.data(), &packed_len, data.data(), data.size()));
  packed.resize(packed_len);

  stream s(zlb::zlib::decompress);
  // The second round starts from a stream that has already reached its end, so it shows that reset
  // makes the object usable again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Z_OK, s.reset());
    std::vector<unsigned char> out;
    unsigned char record[236];
    size_t pos = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      int len = static_cast<int>(std::min<size_t>(100, packed.size() - pos));
      unsigned char* in = packed.data() + pos;
      int in_len = len;
      unsigned char* o = record;
      int o_len = sizeof record;
      rc = s.process(in, in_len, o, o_len, false);
      // Input left over when the record is full is offered again: with 100 bytes given and 30
      // left, pos moves by 70. At 236 bytes a call, the 20000 bytes need at least 85 calls.
      pos += static_cast<size_t>(len - in_len);
      out.insert(out.end(), record, o);
    }
    EXPECT_EQ(Z_STREAM_END, rc);
    EXPECT_EQ(data, out);
    EXPECT_EQ(adler32(1, data.data(), static_cast<uInt>(data.size())), s.crc());
  }
}

TEST(ZlibStream, DamagedOrShortInputNeverEndsTheStream) {
  auto data = sample(3000);
  std::vector<unsigned char> packed(compressBound(data.size()));
  uLongf packed_len = packed.size();
  ASSERT_EQ(Z_OK, compress(packed.data(), &packed_len, data.data(), data.size()));
  packed.resize(packed_len);

  // Each run gets a new stream and 100 bytes of spare output, so lack of room cannot be why the
  // end is missed. The message is copied into a string before the stream is destroyed.
  auto run = [&](std::vector<unsigned char> input) {
    stream s(zlb::zlib::decompress);
    std::vector<unsigned char> out(data.size() + 100);
    unsigned char* in = input.data();
    int in_len = static_cast<int>(input.size());
    unsigned char* o = out.data();
    int o_len = static_cast<int>(out.size());
    int rc = s.process(in, in_len, o, o_len, false);
    return std::make_pair(rc, std::string(s.last_message()));
  };

  // The intact data must pass first, so that the failures below can be put down to the damage.
  EXPECT_EQ(Z_STREAM_END, run(packed).first);
  // A flipped byte in the Adler-32 trailer.
  ASSERT_GT(packed.size(), 6u);
  auto bad = packed;
  // The trailer is the last four bytes, so this changes its third byte and leaves the compressed
  // data whole; only the final check can fail.
  bad.at(packed.size() - 2) ^= 0x01;
  auto r = run(bad);
  EXPECT_EQ(Z_DATA_ERROR, r.first);
  EXPECT_EQ("incorrect data check", r.second);
  // Cut anywhere: zlib waits for more and never reports the end.
  for (size_t cut = 0; cut < packed.size(); cut += 7) {
    auto shorter = packed;
    shorter.resize(cut);
    EXPECT_NE(Z_STREAM_END, run(shorter).first) << "cut at " << cut;
  }
}

}  // namespace
