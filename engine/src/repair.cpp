#include "repair.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "block_dir.h"
#include "format.h"
#include "secondary.h"
#include "table_impl.h"

namespace pdx {
namespace {

std::string num(int64_t v) { return std::to_string(v); }

// What the chain and the free list look like, and which of their
// disagreements with the header an interrupted store can leave (lag) and
// which it cannot (damage).
struct Survey {
  enum : uint8_t { kOther = 0, kChain = 1, kFree = 2 };
  std::vector<uint8_t> state;
  std::vector<std::pair<uint32_t, uint32_t>> back_links;  // block, the prev it must name
  uint64_t records = 0;
  uint32_t blocks = 0;
  uint32_t last = 0;
  std::vector<std::string> lag, damage;
};

// Walks the chain from the header's first block. False when it cannot be
// followed (a damage finding says why).
Status walk_chain(Pager* pager, const TableHeader& h, Survey* s, bool* followed) {
  *followed = false;
  const uint32_t R = h.info.record_size, B = h.info.block_size;
  const uint32_t nblocks = pager->blocks_in_file();
  struct EndWalk {
    Pager* p;
    ~EndWalk() { p->end_walk(); }
  } end_walk{pager};
  uint32_t prev = 0;
  for (uint32_t k = h.first_block; k != 0;) {
    if (k > nblocks) {
      s->damage.push_back(
          (prev ? "block " + num(prev) + " links to block " : std::string("first block ")) +
          num(k) + ", outside the file's " + num(nblocks) + " blocks");
      return Status();
    }
    if (s->state[k] != Survey::kOther) {
      s->damage.push_back("block chain loops at block " + num(k));
      return Status();
    }
    s->state[k] = Survey::kChain;
    BlockHeader bh;
    PDX_RETURN_IF_ERROR(pager->walk_block_header(k, &bh));
    const int n = block_record_count(bh.last_offset, R, B);
    if (n < 0) {
      s->damage.push_back("block " + num(k) + " has an impossible last record offset " +
                          num(bh.last_offset) + " (record size " + num(R) + ", block size " +
                          num(B) + ")");
      return Status();
    }
    s->records += n;
    ++s->blocks;
    if (bh.prev != prev) s->back_links.push_back({k, prev});
    prev = k;
    k = bh.next;
  }
  s->last = prev;
  *followed = true;
  return Status();
}

// Whether block k holds records: a record count of at least one and a byte
// that is not zero among them (a block the file grew by reads as one record
// of zeros).
Result<int> records_held(Pager* pager, const TableHeader& h, uint32_t k) {
  const uint8_t* p = nullptr;
  PDX_RETURN_IF_ERROR(pager->read_block(k, &p));
  const int n =
      block_record_count(parse_block_header(p).last_offset, h.info.record_size, h.info.block_size);
  if (n <= 0) return 0;
  const uint8_t* recs = p + fmt::kBlockHeaderSize;
  const size_t bytes = size_t(n) * h.info.record_size;
  return std::all_of(recs, recs + bytes, [](uint8_t b) { return b == 0; }) ? 0 : n;
}

// The .PX a store would follow or rebuild must be an index of this table's
// key: a header of the right type and entry size. One that is merely out of
// step with the chain (a store stopped before its index writes) is rebuilt,
// as documented; an empty file is what an interrupted creation leaves.
Status check_px_shape(FileSystem* fs, const std::string& db_path, const TableHeader& h, Survey* s) {
  if (!h.info.keyed) return Status();
  // A secondary index's .X has its .Y where a table has its .PX.
  const bool x_file = is_x_file_type(h.file_type);
  const std::string path = x_file ? y_path_for(db_path) : find_companion(fs, db_path, ".PX");
  const uint8_t type = !x_file ? fmt::kFileTypePx
                       : h.file_type == fmt::kFileTypeXgMaintained ? fmt::kFileTypeYg
                                                                   : fmt::kFileTypeY;
  if (path.empty() || (x_file && !fs->stat(path).exists)) return Status();
  auto f = fs->open(path, OpenMode::kRead);
  if (!f.ok()) return f.status();
  uint8_t head[fmt::kFixedEnd];
  size_t got = 0;
  PDX_RETURN_IF_ERROR(f.value()->read_at(0, head, sizeof head, &got));
  if (got == 0) return Status();
  uint32_t key_size = 0;
  for (int i = 0; i < h.info.key_fields && i < static_cast<int>(h.fields.size()); ++i)
    key_size += h.fields[i].size;
  if (got < sizeof head)
    s->damage.push_back("the .PX is " + num(got) + " bytes long, shorter than an index header");
  else if (head[fmt::kFileType] != type)
    s->damage.push_back("the .PX has file type " + num(head[fmt::kFileType]) +
                        ", not that of a primary index");
  else if (fmt::le16(head + fmt::kRecordSize) != key_size + 6)
    s->damage.push_back("the .PX has entries of " + num(fmt::le16(head + fmt::kRecordSize)) +
                        " bytes, the key makes " + num(key_size + 6));
  else if (head[fmt::kMaxTableSize] < 1 || head[fmt::kMaxTableSize] > 32)
    s->damage.push_back("the .PX has a block size of " + num(head[fmt::kMaxTableSize]) + " KB");
  return Status();
}

Status write_links(Pager* pager, uint32_t k, const uint16_t* next, const uint16_t* prev,
                   std::vector<uint8_t>* img) {
  const uint8_t* p = nullptr;
  PDX_RETURN_IF_ERROR(pager->read_block(k, &p));
  img->assign(p, p + pager->block_size());
  if (next != nullptr) fmt::put_le16(img->data() + fmt::kBlockNext, *next);
  if (prev != nullptr) fmt::put_le16(img->data() + fmt::kBlockPrev, *prev);
  return pager->write_block(k, img->data());
}

}  // namespace

Status table_damaged(const std::string& finding) {
  return Status(err::kTableDamaged,
                "The table is damaged: " + finding + "; `pdxtool check` lists the problems");
}

Status ready_for_stores(FileSystem* fs, const std::string& db_path, File* file, TableHeader* header,
                        Pager* pager, bool* repaired) {
  *repaired = false;
  PDX_RETURN_IF_ERROR(pager->reset());
  const TableHeader& h = *header;
  const uint32_t nblocks = pager->blocks_in_file();
  const uint32_t hblocks = h.info.file_blocks;
  Survey s;
  s.state.assign(size_t(std::max(nblocks, hblocks)) + 1, Survey::kOther);

  // A store appends at most one block before its header counts it; a file
  // shorter than its header says lost blocks no store removes.
  if (nblocks < hblocks)
    s.damage.push_back("the file holds " + num(nblocks) + " blocks, the header says " +
                       num(hblocks));
  else if (nblocks > hblocks + 1)
    s.damage.push_back("the file holds " + num(nblocks) + " blocks, " + num(nblocks - hblocks) +
                       " more than the header says");
  else if (nblocks == hblocks + 1)
    s.lag.push_back("a block appended but not yet counted");

  bool followed = false;
  PDX_RETURN_IF_ERROR(walk_chain(pager, h, &s, &followed));
  if (followed) {
    // One store changes the record count by one at most, and the chain's
    // blocks by one at most (a split or a freed block).
    const int64_t records_diff = int64_t(s.records) - int64_t(h.num_records);
    const int64_t blocks_diff = int64_t(s.blocks) - int64_t(h.info.blocks_in_use);
    const std::string counts =
        "record count " + num(h.num_records) + " in header, " + num(s.records) + " in blocks";
    if (std::llabs(records_diff) > 1)
      s.damage.push_back(counts);
    else if (records_diff != 0)
      s.lag.push_back(counts);
    const std::string in_use = "blocks in use " + num(h.info.blocks_in_use) + " in header, " +
                               num(s.blocks) + " in the chain";
    if (std::llabs(blocks_diff) > 1)
      s.damage.push_back(in_use);
    else if (blocks_diff != 0)
      s.lag.push_back(in_use);
    if (s.last != h.last_block) s.lag.push_back("the chain ends at block " + num(s.last));
    if (!s.back_links.empty()) s.lag.push_back("a back link not yet written");

    // The free list: in the file, apart from the chain, without a loop. Its
    // head may be in the chain only when a store took it and the chain grew
    // by that block before the header said so.
    uint32_t steps = 0;
    for (uint32_t k = h.first_free_block; k != 0; ++steps) {
      if (k > std::min(nblocks, hblocks)) {
        s.damage.push_back("free list leads to block " + num(k) + ", outside the file's " +
                           num(std::min(nblocks, hblocks)) + " blocks");
        break;
      }
      if (s.state[k] == Survey::kChain) {
        if (steps == 0 && blocks_diff == 1)
          s.lag.push_back("free block " + num(k) + " taken into the chain");
        else
          s.damage.push_back("free list leads to block " + num(k) +
                             ", which is in the record chain");
        break;
      }
      if (s.state[k] == Survey::kFree) {
        s.damage.push_back("free list loops at block " + num(k));
        break;
      }
      s.state[k] = Survey::kFree;
      BlockHeader bh;
      PDX_RETURN_IF_ERROR(pager->read_block_header(k, &bh));
      k = bh.next;
    }
  }
  PDX_RETURN_IF_ERROR(check_px_shape(fs, db_path, h, &s));

  if (s.damage.empty() && !s.lag.empty()) {
    // Completing the lag frees every block outside the chain. A store leaves
    // at most one block outside both lists that still holds records (one it
    // took out of the chain) besides one it appended; more than that is no
    // store's doing, and those records must not be thrown away.
    std::vector<std::pair<uint32_t, int>> holding;
    for (uint32_t k = 1; k <= std::min(nblocks, hblocks); ++k) {
      if (s.state[k] != Survey::kOther) continue;
      auto n = records_held(pager, h, k);
      if (!n.ok()) return n.status();
      if (n.value() > 0) holding.push_back({k, n.value()});
    }
    if (holding.size() > 1)
      for (auto [k, n] : holding)
        s.damage.push_back("block " + num(k) + " holds " + num(n) +
                           " records but is neither in the record chain "
                           "nor free");
  }
  if (!s.damage.empty()) {
    Status st = table_damaged(s.damage.front());
    for (size_t i = 1; i < s.damage.size(); ++i) st.with(s.damage[i]);
    return st;
  }
  if (s.lag.empty()) return Status();

  std::vector<uint8_t> img;
  // Back links first: no reader walking forward sees them.
  for (auto [k, prev] : s.back_links) {
    const uint16_t p16 = static_cast<uint16_t>(prev);
    PDX_RETURN_IF_ERROR(write_links(pager, k, nullptr, &p16, &img));
  }
  // Every block outside the chain is free, linked in file order.
  uint32_t first_free = 0, prev_free = 0;
  auto link = [&](uint32_t from, uint32_t to) -> Status {
    BlockHeader bh;
    PDX_RETURN_IF_ERROR(pager->read_block_header(from, &bh));
    if (bh.next == to) return Status();
    const uint16_t n16 = static_cast<uint16_t>(to);
    return write_links(pager, from, &n16, nullptr, &img);
  };
  for (uint32_t k = 1; k <= nblocks; ++k) {
    if (s.state[k] == Survey::kChain) continue;
    if (prev_free == 0) first_free = k;
    if (prev_free != 0) PDX_RETURN_IF_ERROR(link(prev_free, k));
    prev_free = k;
  }
  if (prev_free != 0) PDX_RETURN_IF_ERROR(link(prev_free, 0));

  std::vector<uint8_t> raw = header->raw;
  fmt::put_le32(raw.data() + fmt::kNumRecords, static_cast<uint32_t>(s.records));
  fmt::put_le16(raw.data() + fmt::kBlocksInUse, static_cast<uint16_t>(s.blocks));
  fmt::put_le16(raw.data() + fmt::kFileBlocks, static_cast<uint16_t>(nblocks));
  fmt::put_le16(raw.data() + fmt::kLastBlock, static_cast<uint16_t>(s.last));
  fmt::put_le16(raw.data() + fmt::kFirstFreeBlock, static_cast<uint16_t>(first_free));
  if (fmt::le16(raw.data() + fmt::kMaxBlocks) < nblocks)
    fmt::put_le16(raw.data() + fmt::kMaxBlocks, static_cast<uint16_t>(nblocks));
  PDX_RETURN_IF_ERROR(file->write_at(0, raw.data(), fmt::kFixedEnd));
  header->raw = std::move(raw);
  header->num_records = static_cast<uint32_t>(s.records);
  header->last_block = static_cast<uint16_t>(s.last);
  header->first_free_block = static_cast<uint16_t>(first_free);
  header->max_blocks = fmt::le16(header->raw.data() + fmt::kMaxBlocks);
  header->info.blocks_in_use = s.blocks;
  header->info.file_blocks = nblocks;
  *repaired = true;
  return Status();
}

}  // namespace pdx
