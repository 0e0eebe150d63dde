/*
 * Loads an index tree into memory, checking it on the way, and compares its leaf entries with the
 * blocks a table has. read_px validates the header, then hands the PxIndex to a Reader whose walk
 * descends from the root, using read_block for a block's bytes and itself for the children. Leaf
 * entries are appended to level1 from left to right, while visited and entries_seen collect over
 * the whole tree. The header checks must come first, because the walk relies on the sizes they
 * have bounded.
 */
#include "px.h"

#include <algorithm>
#include <set>

#include "crypt.h"
#include "format.h"
#include "message.h"

namespace pdx {
namespace {

// Index words are stored like Short fields: big-endian with the top bit
// flipped. Read unsigned so block numbers above 32767 survive.
uint16_t get_short_word(const uint8_t* p) {
  // Undoing the flip: 80 09 gives 9, and 00 01 gives 0x8001, which is 32769 rather than a negative
  // number.
  return static_cast<uint16_t>((p[0] ^ 0x80) << 8 | p[1]);
}

Status corrupt(std::string message) { return Status(err::kCorruptIndex, std::move(message)); }

constexpr uint32_t kFixedHeader = 0x58;
constexpr uint32_t kBlockHeader = 6;
constexpr uint32_t kWords = 6;      // child, statistic, unused
constexpr uint32_t kMaxLevels = 8;  // 65535 blocks never need more

// State of one pass over one file. It holds references, so the File and the PxIndex must outlive
// it; visited and entries_seen are not reset, so a second walk needs a new Reader.
struct Reader {
  File& file;
  PxIndex& px;
  uint64_t file_size;
  std::set<uint32_t> visited;
  uint32_t entries_seen = 0;

  // Reads one index block's entries; out holds count * record size bytes.
  Status read_block(uint32_t b, int level, std::vector<uint8_t>* out) {
    const uint32_t rec = px.key_size + kWords;
    // Block 0 has to be refused here, because the offset below is computed from b - 1 and would
    // wrap.
    if (b == 0 || b > px.file_blocks)
      return corrupt(format_message("index block %u (level %d) is outside the %u blocks of the .PX",
                                    b, level, px.file_blocks));
    // A block with two parents is refused like a true cycle. A block is therefore read at most
    // once, and the walk ends even on a damaged tree.
    if (!visited.insert(b).second)
      return corrupt(format_message("index tree loops: block %u is reached twice", b));
    uint64_t at = px.header_size + uint64_t{b - 1} * px.block_size;
    // The last block of a real .PX may be cut short after its entries.
    uint64_t avail = file_size > at ? std::min<uint64_t>(px.block_size, file_size - at) : 0;
    if (avail < kBlockHeader)
      return corrupt(format_message("index block %u lies past the end of the .PX", b));
    // An encrypted block is buffered at full size because decrypt_block gets the whole block; a
    // clear one needs just the bytes that exist. A short read is accepted as long as it covers
    // avail.
    std::vector<uint8_t> block(px.checksum ? px.block_size : avail);
    size_t got = 0;
    PDX_RETURN_IF_ERROR(file.read_at(at, block.data(), block.size(), &got));
    if (got < avail)
      return corrupt(format_message("index block %u lies past the end of the .PX", b));
    if (px.checksum) crypt::decrypt_block(block.data(), block.size(), px.checksum, b);
    // The offset is signed, and an empty block has a negative one: F6 FF is -10. The sign is
    // tested first, since last % rec converts last to unsigned.
    int last = static_cast<int16_t>(fmt::le16(block.data() + 4));
    if (last < 0 || last % rec != 0)
      return corrupt(format_message(
          "index block %u: last entry offset %d is not a whole number of %u-byte entries", b, last,
          rec));
    // last is where the last entry starts, so its own size is added: 90 entries of 10 bytes give
    // last = 890 and end = 6 + 890 + 10 = 906.
    uint64_t end = kBlockHeader + uint64_t(last) + rec;
    if (end > px.block_size)
      return corrupt(format_message("index block %u: %d entries do not fit a block of %u bytes", b,
                                    last / static_cast<int>(rec) + 1, px.block_size));
    if (end > avail)
      return corrupt(format_message("index block %u ends past the end of the .PX", b));
    out->assign(block.begin() + kBlockHeader, block.begin() + end);
    // Counts entries on upper levels too, as the header's total does.
    entries_seen += last / rec + 1;
    return Status();
  }

  // Walks the subtree under block b at the given level; *stat receives the
  // sum of its level-1 counts (mod 2^16, as the stored statistic wraps).
  Status walk(uint32_t b, int level, uint32_t* stat) {
    std::vector<uint8_t> entries;
    PDX_RETURN_IF_ERROR(read_block(b, level, &entries));
    const uint32_t rec = px.key_size + kWords;
    uint32_t sum = 0;
    for (size_t off = 0; off < entries.size(); off += rec) {
      const uint8_t* e = entries.data() + off;
      uint32_t child = get_short_word(e + px.key_size);
      uint32_t count = get_short_word(e + px.key_size + 2);
      // On level 1 the child lies in the .DB, whose size is unknown here, so 0 is the one number
      // that can be refused.
      if (level == 1) {
        if (child == 0)
          return corrupt(
              format_message("index block %u, entry %zu: points to .DB block 0", b, off / rec));
        px.level1.push_back({std::vector<uint8_t>(e, e + px.key_size), child, count});
      } else {
        uint32_t child_sum = 0;
        PDX_RETURN_IF_ERROR(walk(child, level - 1, &child_sum));
        // Upper-level keys are not compared with the first key below them:
        // lookups only need them to be no greater, and whether the engine
        // keeps them exact is unknown.
        if ((child_sum & 0xFFFF) != count)
          return corrupt(
              format_message("index block %u, entry %zu: count %u, but its child block %u holds %u",
                             b, off / rec, count, child, child_sum & 0xFFFF));
      }
      // Adds the stored counts, which may already have wrapped. The sum stays right modulo 2^16,
      // which is what the parent compares: 40000 + 30000 = 70000 matches a stored 4464.
      sum += count;
    }
    *stat = sum;
    return Status();
  }
};

}  // namespace

Result<PxIndex> read_px(File& px_file) {
  auto size = px_file.size();
  if (!size.ok()) return size.status();
  uint8_t h[kFixedHeader];
  size_t got = 0;
  PDX_RETURN_IF_ERROR(px_file.read_at(0, h, sizeof h, &got));
  if (got < sizeof h) return corrupt(".PX file is shorter than its header");
  PxIndex px;
  uint32_t record_size = fmt::le16(h + 0x00);
  px.header_size = fmt::le16(h + 0x02);
  px.block_size = h[0x05] * 1024u;
  px.entries_total = fmt::le32(h + 0x06);
  px.file_blocks = fmt::le16(h + 0x0C);
  px.root = fmt::le16(h + 0x1E);
  px.levels = h[0x20];
  px.checksum = fmt::le32(h + 0x25);
  // A secondary index's .Y (types 4 and 7) is laid out the same way.
  if (h[0x04] != 1 && h[0x04] != 4 && h[0x04] != 7)
    return corrupt(format_message(".PX file type is %u, not 1 (nor 4 or 7 for a .Y)", h[0x04]));
  // Checked before the subtraction below, which is unsigned and would wrap for a size under 6.
  if (record_size <= kWords)
    return corrupt(format_message(".PX record size %u leaves no room for a key", record_size));
  px.key_size = record_size - kWords;
  if (px.block_size == 0 || record_size + kBlockHeader > px.block_size)
    return corrupt(format_message(".PX block size %u cannot hold one entry of %u bytes",
                                  px.block_size, record_size));
  if (px.header_size < kFixedHeader)
    return corrupt(
        format_message(".PX header size %u is smaller than its fixed part", px.header_size));
  // An empty index returns before the root is looked at, so its root number may name a block that
  // does not exist.
  if (px.levels == 0 || px.file_blocks == 0 || px.entries_total == 0) {
    if (px.entries_total != 0)
      return corrupt(format_message(
          ".PX header counts %u entries in an index without levels or blocks", px.entries_total));
    return px;
  }
  if (px.levels > kMaxLevels)
    return corrupt(format_message(".PX has %u levels, more than %u", px.levels, kMaxLevels));
  Reader r{px_file, px, *size, {}, 0};
  uint32_t stat = 0;
  // The root has no parent entry to check its sum against, so stat goes unused.
  PDX_RETURN_IF_ERROR(r.walk(px.root, static_cast<int>(px.levels), &stat));
  if (r.entries_seen != px.entries_total)
    return corrupt(format_message(".PX header counts %u entries, its tree holds %u",
                                  px.entries_total, r.entries_seen));
  return px;
}

Result<std::vector<PxEntry>> read_px_level1(File& px_file) {
  auto px = read_px(px_file);
  if (!px.ok()) return px.status();
  return std::move(px.value().level1);
}

void check_px_against_blocks(const std::vector<PxEntry>& px,
                             const std::vector<ChainBlockFacts>& chain,
                             std::vector<Problem>* problems) {
  if (px.size() != chain.size())
    problems->push_back({"px", format_message("index lists %zu blocks, the table's chain has %zu",
                                              px.size(), chain.size())});
  constexpr int kListed = 5;
  int mismatches = 0;
  // Counts every mismatch but lists the first five, so one shifted entry in a long index does not
  // flood the list.
  auto report = [&](std::string message) {
    if (++mismatches <= kListed) problems->push_back({"px", std::move(message)});
  };
  size_t n = std::min(px.size(), chain.size());
  for (size_t i = 0; i < n; ++i) {
    const PxEntry& e = px[i];
    const ChainBlockFacts& c = chain[i];
    if (e.block != c.block) {
      report(format_message("index entry %zu names block %u, the chain's block %zu is %u", i + 1,
                            e.block, i + 1, c.block));
      // Count and key of two different blocks say nothing about each other, so one message for
      // this position is enough.
      continue;
    }
    if (e.count != c.count)
      report(format_message("index gives block %u %u records, the block holds %u", c.block, e.count,
                            c.count));
    if (!c.first_key.empty() && c.first_key != e.key)
      report(
          format_message("index key for block %u differs from the block's first record", c.block));
  }
  if (mismatches > kListed)
    problems->push_back(
        {"px", format_message("and %d further index entries disagree with their blocks",
                              mismatches - kListed)});
}

void check_px_against_blocks(const std::vector<PxEntry>& px,
                             const std::vector<std::pair<uint32_t, uint32_t>>& blocks_and_counts,
                             std::vector<Problem>* problems) {
  std::vector<ChainBlockFacts> chain;
  chain.reserve(blocks_and_counts.size());
  // An empty first_key switches the key comparison off for the block.
  for (const auto& [block, count] : blocks_and_counts) chain.push_back({block, count, {}});
  check_px_against_blocks(px, chain, problems);
}

}  // namespace pdx
