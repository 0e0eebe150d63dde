/*
 * Tests the cipher in three ways: its constant tables against known hashes, encryption followed by
 * decryption on made-up data, and decryption of real tables from the fixtures. The hash is
 * computed by a local SHA-256, which is itself tested first with a standard value. The real tables
 * are judged by their content: a correctly decrypted first block must agree with the file's header
 * and contain a known text.
 */
#include "crypt.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "corpus.h"

namespace {

namespace fs = std::filesystem;

// A small SHA-256, only to check the transcription of the cipher tables
// against their published fingerprints.
std::string sha256_hex(const uint8_t* data, size_t n) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m(data, data + n);
  // Padding is a 0x80 byte, zeros up to 56 bytes past a multiple of 64, and the 8-byte length. The
  // 3 bytes of "abc" thus fill one block of 64, and a 256-byte table grows to 320 bytes, or five
  // blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  // Counts the bits of the input alone, so it is taken from n and not from the padded m.
  uint64_t bits = uint64_t{n} * 8;
  // The length goes in with its highest byte first, as the message words below are also read.
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
  // r must lie between 1 and 31, since a shift by 32 would be undefined; the calls here use 2 to
  // 25.
  auto rotr = [](uint32_t x, int r) { return (x >> r) | (x << (32 - r)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{m[off + 4 * i]} << 24 | uint32_t{m[off + 4 * i + 1]} << 16 |
             uint32_t{m[off + 4 * i + 2]} << 8 | m[off + 4 * i + 3];
    // Each further word is built from words up to 16 places back, so the first 16 must be loaded
    // before this loop.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable is handed on before it is overwritten, and e needs the
      // old d. Both sums are computed beforehand because they read the old values.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    // Adding to the previous state, not replacing it, makes the result depend on all blocks before
    // this one.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string out;
  char buf[9];
  for (uint32_t v : h) {
    // The fixed width keeps leading zeros; without it a small word would shorten the 64-digit
    // result.
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
  }
  return out;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  // A file that cannot be opened gives an empty vector, which the size check in
  // expect_sane_first_block then reports.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint16_t le16(const std::vector<uint8_t>& d, size_t off) { return d[off] | d[off + 1] << 8; }
uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | uint32_t{d[off + 3]} << 24;
}

const fs::path kEncrypt = fs::path(RENUMERO_FIXTURES) / "leonhad-paradoxdriver/encrypt";

TEST(Crypt, SelfTestOfTheHash) {
  const char* abc = "abc";
  // This input fits in one block, so it does not exercise the chaining from block to block; the
  // 256-byte tables do.
  EXPECT_EQ(sha256_hex(reinterpret_cast<const uint8_t*>(abc), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypt, TablesMatchTheirPublishedFingerprints) {
  EXPECT_EQ(sha256_hex(pdx::crypt::table_a(), 256),
            "c5a5fe3d4de74cc7e5777a94adbbcc36177d1a95114af9de1a5dd65a8fec2b60");
  EXPECT_EQ(sha256_hex(pdx::crypt::table_b(), 256),
            "5171c9ac4c8ce77135f9140185a31e2886550b42f3d24b88db10605a683fa228");
  EXPECT_EQ(sha256_hex(pdx::crypt::table_c(), 256),
            "40e13a8a8a4a84d2dadbee614e512dafa849c7249d70f3478141f3668a547619");
  // The cipher relies on C being a permutation: otherwise bytes would be lost.
  std::array<int, 256> seen{};
  // There are 256 entries and 256 possible values, so a count of one everywhere means that none is
  // repeated and none is missing.
  for (int i = 0; i < 256; ++i) ++seen[pdx::crypt::table_c()[i]];
  for (int v : seen) EXPECT_EQ(v, 1);
}

TEST(Crypt, RoundTripsAndChangesEveryChunk) {
  std::vector<uint8_t> plain(4096);
  // The i * 7 part repeats every 256 bytes, and i / 256 sets the 16 chunks apart: chunk 0 starts
  // with 0, chunk 3 with 3.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 256);
  for (uint32_t checksum : {0x0a25e09au, 0x12345678u, 0xffffffffu}) {
    // The block numbers lie on both sides of the point where the low byte wraps: 255 keeps its
    // value, 256 becomes 0 and 300 becomes 44.
    for (uint32_t block : {1u, 2u, 255u, 256u, 300u}) {
      auto data = plain;
      pdx::crypt::encrypt_block(data.data(), data.size(), checksum, block);
      for (size_t c = 0; c < data.size(); c += 256)
        EXPECT_NE(0, std::memcmp(data.data() + c, plain.data() + c, 256)) << "chunk at " << c;
      pdx::crypt::decrypt_block(data.data(), data.size(), checksum, block);
      EXPECT_EQ(data, plain) << "checksum " << checksum << " block " << block;
    }
    auto mb = plain;
    // The file offset comes before the checksum. Both are integers, so swapped arguments would
    // still compile.
    pdx::crypt::encrypt_mb(mb.data(), mb.size(), 0, checksum);
    EXPECT_NE(mb, plain);
    pdx::crypt::decrypt_mb(mb.data(), mb.size(), 0, checksum);
    EXPECT_EQ(mb, plain);
  }
  // Only the low 8 bits of the block number key a block: block 1 and 257
  // encrypt alike, block 2 does not.
  auto b1 = plain, b257 = plain, b2 = plain;
  pdx::crypt::encrypt_block(b1.data(), b1.size(), 0x1234, 1);
  pdx::crypt::encrypt_block(b257.data(), b257.size(), 0x1234, 257);
  pdx::crypt::encrypt_block(b2.data(), b2.size(), 0x1234, 2);
  EXPECT_EQ(b1, b257);
  EXPECT_NE(b1, b2);
}

// Decrypts block 1 of a real encrypted table and checks that its block
// header agrees with the table header and that the records read as text.
void expect_sane_first_block(const char* file, size_t checksum_offset, size_t text_offset,
                             const std::string& expect_text) {
  auto d = read_all(kEncrypt / file);
  // The highest header field read is the 4-byte checksum at 0x5C, which ends just before 0x60.
  ASSERT_GE(d.size(), 0x60u) << file;
  uint16_t record_size = le16(d, 0), header_size = le16(d, 2);
  size_t block_size = d[5] * 1024u;
  uint32_t records = le32(d, 6);
  uint32_t checksum = le32(d, checksum_offset);
  // Zero means the table is not encrypted, and then the checks below would say nothing about the
  // cipher.
  ASSERT_NE(checksum, 0u);
  ASSERT_GE(d.size(), header_size + block_size);
  std::vector<uint8_t> block(d.begin() + header_size, d.begin() + header_size + block_size);
  pdx::crypt::decrypt_block(block.data(), block.size(), checksum, 1);
  // Zero links hold only for a table with a single block, so a larger fixture would fail here.
  EXPECT_EQ(le16(block, 0), 0) << file << ": next (only block)";
  EXPECT_EQ(le16(block, 2), 0) << file << ": prev (only block)";
  // The block header stores where its last record starts, counted from the first: three records of
  // 20 bytes give 40. The match also relies on all records lying in this block.
  EXPECT_EQ(static_cast<int16_t>(le16(block, 4)), static_cast<int>((records - 1) * record_size))
      << file << ": lastRecordOffset";
  std::string text(block.begin() + 6 + text_offset,
                   block.begin() + 6 + text_offset + expect_text.size());
  EXPECT_EQ(text, expect_text) << file;
}

// The text offset counts from the start of the first record. In the level 3.5 table it is 8, to
// step over the Number in front of the Alpha.
TEST(Crypt, DecryptsRealEncryptedTables) {
  SKIP_WITHOUT_CORPUS();
  // Level 3.5: checksum at 0x25. Level 4: 0x25 holds the marker, checksum at 0x5C.
  // Fields: a Number (1.0 in the first record), then an Alpha.
  expect_sane_first_block("encrypted35.db", 0x25, 8, "Test 1");
  // One memo field; its leader starts with the memo's text.
  expect_sane_first_block("encryptedmemo.db", 0x5C, 0, " The PARADOX File Structure");
}

// The peer library, loaded at run time so the engine never links it.
}  // namespace
