/*
 * Checks a table by walking its structures afresh and gathering findings in one Checker.
 * check_table_file() compares the header with the file, then follows the record chain and the free
 * list, marking each block's use in one state array, and then reads the records for key order and
 * BLOb pointers. The chain list and first keys gathered on the way are what the .PX is compared
 * with. Secondary indexes come last, and their contents are compared only if the structure checks
 * found nothing. Read errors on the table itself end the check with a Status, while damage becomes
 * a Problem and the check goes on where it can.
 */
#include "check.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <random>

#include "block_dir.h"
#include "format.h"
#include "header.h"
#include "pager.h"
#include "secondary.h"
#include "secondary_build.h"
#include "table_impl.h"

#if __has_include("px.h")
#include "px.h"
#define PDX_CHECK_PX 1
#else
#define PDX_CHECK_PX 0
#endif

#if __has_include("blob.h")
#include "blob.h"
#define PDX_CHECK_BLOBS 1
#else
// Without blob.h, BLOb fields are still checked for an impossible inline length and for a missing
// .MB, but the pointers are not followed.
#define PDX_CHECK_BLOBS 0
#endif

namespace pdx {
namespace {

std::string num(int64_t v) { return std::to_string(v); }

// Collects the findings of one run. It holds the progress function by reference, so the caller's
// function must live as long as the Checker.
struct Checker {
  FileSystem* fs;
  std::string path;
  const ProgressFn& progress;
  std::vector<Problem> problems;

  void add(const std::string& check, const std::string& message) { problems.push_back({check, message}); }
};

// Case-folded comparison of two ASCII letters or digits; false when either
// byte is something else, whose place in the collation we do not know.
bool fold_compare(uint8_t a, uint8_t b, int* out) {
  // isalnum() depends on the C locale, so bytes from 0x80 up are excluded explicitly. 'B' against
  // 'a' gives 1 here, although the plain byte order says the opposite.
  if (!std::isalnum(a) || !std::isalnum(b) || a >= 0x80 || b >= 0x80) return false;
  int fa = std::tolower(a), fb = std::tolower(b);
  if (fa == fb) return false;  // differs only by case: collations disagree on that
  *out = fa < fb ? -1 : 1;
  return true;
}

std::string base_name(const std::string& path) {
  const size_t slash = last_separator(path);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a check sorts what does not fit its memory: the system's temporary
// folder, never beside the table (check only reads). Empty when there is
// none: the sort then stays in memory.
std::string scratch_for_check() {
  // The error_code form reports a missing temporary folder through ec and does not throw.
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return std::string();
  // The random number keeps two checks running at the same time from sharing a scratch file.
  const auto name = "renumero-check-" + std::to_string(std::random_device{}()) + ".~sort";
  const auto u8 = (dir / name).u8string();
  // Copied byte by byte because u8string() returns std::string or std::u8string depending on the
  // language standard.
  return std::string(u8.begin(), u8.end());
}

// Each maintained secondary index against the table: one index record per
// table record, each what a fresh build gives (Blk Num aside: the original
// engine leaves it stale when a record moves, so it need only name a block
// of the table's file), in the same order; its .Y against its .X as a .PX
// against its .DB. Contents are compared only when the table's own chain
// read clean: against a damaged table every index would differ. Memory does
// not grow with the table: the .X is read a block at a time (twice), and
// the records a fresh build gives come sorted out of a RunSorter.
void check_secondary_indexes(Checker& ck, const TableHeader& h, bool table_sound) {
  // The findings about an .X and its .Y share one check name, so the message starts with the file
  // they concern.
  auto problem = [&](const std::string& file, const std::string& message) {
    ck.add("xindex", base_name(file) + ": " + message);
  };
  constexpr size_t kSortMemory = 16u << 20;
  for (const auto& x : find_secondary_indexes(ck.fs, ck.path)) {
    auto read = read_secondary_index(ck.fs, x, h);
    if (!read.ok()) {
      problem(x, read.status().message());
      continue;
    }
    const SecondaryIndex& ix = read.value();
    if (!ix.maintained) continue;  // a picture of the table when it was made: nothing to hold it to
    // A missing .Y is noted, but the .X is still checked against the table below.
    if (ix.y_path.empty()) problem(x, "it has no " + base_name(y_path_for(x)));
    const size_t X = ix.header.info.record_size;
    uint32_t key_size = 0;
    for (int i = 0; i < ix.header.info.key_fields; ++i) key_size += ix.header.fields[i].size;
    // The .X's blocks as the .Y must describe them (first key, count).
    std::vector<ChainBlockFacts> facts;
    TableHeader xh;
    uint64_t held = 0;
    // First pass over the .X: counts its records and notes each block's first key. A new fact
    // starts when the block number changes, which relies on a block's records arriving together. A
    // block without records gets no fact.
    Status chain = each_chain_record(ck.fs, x, &xh, [&](const uint8_t* rec, uint16_t block) {
      if (facts.empty() || facts.back().block != block)
        facts.push_back({block, 0, std::vector<uint8_t>(rec, rec + key_size)});
      ++facts.back().count;
      ++held;
      return Status();
    });
    if (!chain.ok()) {
      problem(x, chain.message());
      continue;
    }
    // The .Y over the .X.
    if (!ix.y_path.empty()) {
      auto yf = ck.fs->open(ix.y_path, OpenMode::kRead);
      auto y = yf.ok() ? read_px(*yf.value()) : Result<PxIndex>(yf.status());
      if (!y.ok()) {
        problem(ix.y_path, y.status().message());
      } else {
        std::vector<Problem> found;
        check_px_against_blocks(y.value().level1, facts, &found);
        for (const auto& f : found) problem(ix.y_path, f.message);
      }
    }
    facts.clear();
    // The .Y check above needs nothing from the table, so it has run even for a damaged one.
    if (!table_sound) continue;
    const std::string scratch = scratch_for_check();
    // Without a scratch folder the memory limit is lifted, since there is nowhere to spill to.
    auto sorter = index_sorter(ck.fs, ix, scratch, scratch.empty() ? SIZE_MAX : kSortMemory);
    TableHeader again;
    if (!sort_index_records(ck.fs, ck.path, ix, sorter.get(), &again).ok()) return;
    uint64_t want = sorter->items();
    // Compared before the second pass, so one missing record gives a single finding and not a
    // mismatch for each record after it.
    if (held != want) {
      problem(x, "it holds " + num(int64_t(held)) + " records, the table " + num(int64_t(want)));
      continue;
    }
    // Both in order, side by side.
    const size_t blk = ix.header.fields.back().offset;
    int wrong = 0;
    uint64_t i = 0;
    std::vector<uint8_t> prev;
    // Second pass: each .X record is paired with the next one from the sorter. A Status other than
    // OK returned from the callback ends the walk and is reported once below, which is how a
    // repeated value in a unique index or a failing sorter comes out.
    Status walked = each_chain_record(ck.fs, x, &xh, [&](const uint8_t* a, uint16_t) {
      const uint8_t* b = nullptr;
      bool more = false;
      PDX_RETURN_IF_ERROR(sorter->next(&b, &more));
      if (!more) return Status(err::kCorruptCount, "the .X changed while it was checked");
      ++i;
      if (ix.unique && !prev.empty() && same_index_values(ix, prev.data(), b))
        return Status(err::kKeyViolation, "Index " + ix.name + " is unique, but records " +
                                              num(sorted_index_record_seq(X, prev.data()) + 1) + " and " +
                                              num(sorted_index_record_seq(X, b) + 1) + " have the same value");
      // Copied with the four bytes that follow the record, because prev is later handed to
      // sorted_index_record_seq() as well as to the value comparison.
      prev.assign(b, b + X + 4);
      // Compares all but the two bytes at blk, the start of the last field. With 20-byte records
      // and blk at 18, bytes 0 to 17 are compared and the second range is empty.
      if (!std::equal(a, a + blk, b) || !std::equal(a + blk + 2, a + X, b + blk + 2)) {
        // Three mismatches are listed one by one and the rest are only counted: with 5 wrong
        // records, the closing message says 2 more.
        if (++wrong <= 3) problem(x, "record " + num(int64_t(i)) + " is not the one the table gives in that place");
        return Status();
      }
      // The block number left out of the comparison above is held to a weaker rule: it must lie
      // between 1 and the header's file block count.
      const uint16_t named = index_record_block(ix, a);
      if (named < 1 || named > h.info.file_blocks)
        problem(x, "record " + num(int64_t(i)) + " names block " + num(named) + ", outside the table's " +
                       num(h.info.file_blocks) + " blocks");
      return Status();
    });
    if (!walked.ok()) problem(x, walked.message());
    if (wrong > 3) problem(x, num(wrong - 3) + " more records are not the ones the table gives");
  }
}

}  // namespace

// Fields are compared in order and the first one that differs decides. Fields other than Alpha
// compare as raw bytes, which relies on their stored form sorting that way. For Alpha outside byte
// order, the first differing byte decides. A result of 0 means equal keys only when *known is
// true, so callers must look at both.
int compare_keys(const uint8_t* a, const uint8_t* b, const std::vector<FieldDesc>& fields, int key_fields,
                 bool byte_order_alpha, bool* known) {
  *known = true;
  for (int i = 0; i < key_fields && i < static_cast<int>(fields.size()); ++i) {
    const FieldDesc& f = fields[i];
    const uint8_t* pa = a + f.offset;
    const uint8_t* pb = b + f.offset;
    int c = std::memcmp(pa, pb, f.size);
    if (c == 0) continue;
    if (f.type != FieldType::kAlpha || byte_order_alpha) return c < 0 ? -1 : 1;
    // Needs no bound: memcmp() has found a difference within the field, so the loop stops before
    // its end.
    size_t j = 0;
    while (pa[j] == pb[j]) ++j;
    int r = 0;
    // A zero byte is padding after a shorter value, so \"ab\" comes before \"abc\".
    if (pa[j] == 0) return -1;  // a prefix sorts first in every collation
    if (pb[j] == 0) return 1;
    if (!fold_compare(pa[j], pb[j], &r)) {
      *known = false;
      return 0;
    }
    return r;
  }
  return 0;
}

// The order of the steps matters: the header gives the sizes, the chain walk gives the block list
// that the record and .PX checks use, and the free list walk needs the chain's marks in order to
// see a block used twice.
Result<std::vector<Problem>> check_table_file(FileSystem* fs, const std::string& path,
                                              const ProgressFn& progress) {
  Checker ck{fs, path, progress, {}};
  auto opened = fs->open(path, OpenMode::kRead);
  if (!opened.ok()) return opened.status();
  File& file = *opened.value();
  auto file_size = file.size();
  if (!file_size.ok()) return file_size.status();

  auto parsed = read_header(file);
  if (!parsed.ok()) {
    // A read error is no finding about the table and is returned as a failure. An unusable header
    // is a finding, but it ends the check because the sizes and fields come from it.
    if (parsed.status().code() == err::kIoRead) return parsed.status();
    ck.add("header", parsed.status().message());
    return ck.problems;
  }
  const TableHeader& h = parsed.value();
  const TableInfo& info = h.info;
  const uint32_t R = info.record_size, B = info.block_size;

  // A 2048-byte header and 3 blocks of 4096 bytes make 14336. Computed in 64 bits, since large
  // blocks can pass 4 GB.
  const uint64_t expected_len = info.header_size + uint64_t(info.file_blocks) * B;
  if (file_size.value() != expected_len)
    ck.add("file-length", "file is " + num(file_size.value()) + " bytes, header and " + num(info.file_blocks) +
                              " blocks of " + num(B) + " make " + num(expected_len));
  if (info.file_blocks > h.max_blocks)
    ck.add("max-blocks", "file blocks " + num(info.file_blocks) + " exceed max blocks " + num(h.max_blocks));
  if (info.blocks_in_use > info.file_blocks)
    ck.add("blocks-in-use", "blocks in use " + num(info.blocks_in_use) + " exceed file blocks " +
                                num(info.file_blocks));

  if (!find_companion(fs, path, ".VAL").empty()) {
    // The .VAL is applied to a copy, so the later checks still judge the header as the .DB stores
    // it.
    TableHeader copy = h;
    bool current = false;
    Status val = apply_val_file(fs, path, &copy, &current);
    if (!val.ok()) {
      if (val.code() == err::kIoRead) return val;
      ck.add("val", val.message());
    }
  }

  Pager pager(&file, info.header_size, B, h.checksum);
  PDX_RETURN_IF_ERROR(pager.reset());
  // Both walks below are bounded by what the pager finds in the file, not by the header's count,
  // which may itself be wrong.
  const uint32_t nblocks = pager.blocks_in_file();

  // --- The record chain.
  std::vector<uint8_t> state(size_t(nblocks) + 1, 0);  // 1 = in chain, 2 = free
  std::vector<BlockEntry> chain;
  uint64_t total = 0;
  uint32_t prev = 0;
  for (uint32_t k = h.first_block; k != 0;) {
    if (k > nblocks) {
      ck.add("chain", (prev ? "block " + num(prev) + " links to block " : std::string("first block ")) + num(k) +
                          ", outside the file's " + num(nblocks) + " blocks");
      break;
    }
    // In this first walk a marked block can only have been met earlier in the chain. Since no
    // block is entered twice, the walk ends however the links are damaged.
    if (state[k] != 0) {
      ck.add("chain", "block chain loops at block " + num(k));
      break;
    }
    state[k] = 1;
    BlockHeader bh;
    Status s = pager.read_block_header(k, &bh);
    if (!s.ok()) {
      if (s.code() == err::kIoRead) return s;
      ck.add("chain", s.message());
      break;
    }
    // A wrong back link does not stop the walk, which follows only the forward links.
    if (bh.prev != prev)
      ck.add("chain", "block " + num(k) + " says its previous block is " + num(bh.prev) + ", the chain says " +
                          num(prev));
    int count = block_record_count(bh.last_offset, R, B);
    if (count < 0) {
      ck.add("block", "block " + num(k) + " has an impossible last record offset " + num(bh.last_offset) +
                          " (record size " + num(R) + ", block size " + num(B) + ")");
      // Counted as empty so that the walk can go on. The record pass then skips this block, and
      // the total leaves its records out.
      count = 0;
    }
    chain.push_back({static_cast<uint16_t>(k), static_cast<uint16_t>(count), static_cast<uint32_t>(total)});
    total += count;
    prev = k;
    k = bh.next;
  }
  if (!chain.empty() && chain.back().block != h.last_block)
    ck.add("chain", "chain ends at block " + num(chain.back().block) + ", header says last block is " +
                        num(h.last_block));
  if (chain.empty() && h.last_block != 0)
    ck.add("chain", "empty chain, header says last block is " + num(h.last_block));
  if (total != h.num_records)
    ck.add("record-count", "record count " + num(h.num_records) + " in header, " + num(total) + " in blocks");
  if (chain.size() != info.blocks_in_use)
    ck.add("blocks-in-use", "blocks in use " + num(info.blocks_in_use) + " in header, " + num(chain.size()) +
                                " in the chain");

  // --- The free list.
  uint32_t free_count = 0;
  for (uint32_t k = h.first_free_block; k != 0;) {
    if (k > nblocks) {
      ck.add("free-list", "free list leads to block " + num(k) + ", outside the file's " + num(nblocks) +
                              " blocks");
      break;
    }
    // The two marks tell the cases apart: 1 was set by the chain walk, so the block is used twice,
    // and 2 was set in this loop, so the list returns to itself.
    if (state[k] == 1) {
      ck.add("free-list", "block " + num(k) + " is both free and in the record chain");
      break;
    }
    if (state[k] == 2) {
      ck.add("free-list", "free list loops at block " + num(k));
      break;
    }
    state[k] = 2;
    ++free_count;
    BlockHeader bh;
    Status s = pager.read_block_header(k, &bh);
    if (!s.ok()) {
      if (s.code() == err::kIoRead) return s;
      ck.add("free-list", s.message());
      break;
    }
    k = bh.next;
  }
  if (chain.size() + free_count != info.file_blocks)
    ck.add("file-blocks", "file blocks " + num(info.file_blocks) + " in header, " + num(chain.size()) +
                              " in the chain and " + num(free_count) + " free");

  // --- Record contents: key order, BLOb pointers.
  bool has_blobs = false;
  for (const auto& f : h.fields) has_blobs |= is_blob(f.type);
  // Taken before the records are read, so a key order or BLOb finding does not keep the secondary
  // indexes from being compared.
  const bool table_sound = ck.problems.empty();
  if (!info.keyed && !has_blobs) {
    check_secondary_indexes(ck, h, table_sound);
    return ck.problems;
  }

#if PDX_CHECK_BLOBS
  std::unique_ptr<BlobFile> blob;
  if (has_blobs) {
    std::string mb = find_companion(fs, path, ".MB");
    if (!mb.empty()) {
      auto b = BlobFile::open(fs, mb, false, h.checksum);
      if (b.ok())
        blob = std::move(b.value());
      else
        ck.add("blob", b.status().message());
    }
  }
#endif
  const bool mb_missing = has_blobs && find_companion(fs, path, ".MB").empty();
  bool mb_missing_reported = false;
  // Decides whether Alpha keys can be compared as bytes. When false, compare_keys() may answer
  // that it cannot tell, and such pairs are not reported.
  const bool byte_order_alpha = info.sort_order_name == "ascii" || info.level < 40;
  std::vector<uint8_t> last_key;
  uint32_t key_size = 0;
  for (int i = 0; i < info.key_fields; ++i) key_size += h.fields[i].size;
  // Runs parallel to chain. Blocks that are empty or cannot be read keep an empty key.
  std::vector<std::vector<uint8_t>> first_keys(chain.size());
  uint64_t done = 0;
  for (size_t ci = 0; ci < chain.size(); ++ci) {
    const BlockEntry& e = chain[ci];
    // Called before each block with the number of blocks finished, and once more after the loop
    // with the full count.
    if (progress && !progress(done, chain.size())) return Status(err::kStopped, "Checking was stopped");
    ++done;
    if (e.count == 0) continue;
    const uint8_t* block = nullptr;
    Status s = pager.read_block(e.block, &block);
    if (!s.ok()) {
      if (s.code() == err::kIoRead) return s;
      ck.add("block", s.message());
      // last_key is kept, so the next readable block is compared with the last record read before
      // the gap.
      continue;
    }
    for (uint32_t i = 0; i < e.count; ++i) {
      const uint8_t* rec = block + fmt::kBlockHeaderSize + size_t(i) * R;
      if (info.keyed) {
        if (i == 0) first_keys[ci].assign(rec, rec + key_size);
        if (!last_key.empty()) {
          bool known = true;
          int c = compare_keys(last_key.data(), rec, h.fields, info.key_fields, byte_order_alpha, &known);
          if (known && c > 0)
            ck.add("key-order", "record " + num(e.first_seq + i) + " (block " + num(e.block) +
                                    ") sorts before the record ahead of it");
          else if (known && c == 0)
            ck.add("key-order", "record " + num(e.first_seq + i) + " (block " + num(e.block) +
                                    ") repeats the key of the record ahead of it");
        }
        // The whole record is kept because compare_keys() finds fields by their offsets in the
        // record.
        last_key.assign(rec, rec + R);
      }
      for (const auto& f : h.fields) {
        if (!is_blob(f.type)) continue;
        // The descriptor is the field's last 10 bytes: position, length and a modification number.
        // What comes before it is the leader.
        const uint8_t* desc = rec + f.offset + f.size - fmt::kBlobDescriptorSize;
        const uint32_t where = fmt::le32(desc), length = fmt::le32(desc + 4);
        const uint32_t leader = f.size - fmt::kBlobDescriptorSize;
        // Position 0 means that the contents sit in the leader itself. A 20-byte field has a
        // leader of 10, so a length of 12 is reported here.
        if (where == 0) {
          if (length > leader)
            ck.add("blob", "record " + num(e.first_seq + i) + " field " + f.name + ": length " + num(length) +
                               " in a leader of " + num(leader) + " bytes");
          continue;
        }
#if PDX_CHECK_BLOBS
        // The else before the #endif takes the if after it as its body. Without blob.h that if
        // stands alone, so the two parts must stay adjacent.
        if (blob)
          blob->check(rec + f.offset, f.size, f.type, &ck.problems);
        else
#endif
          if (mb_missing && !mb_missing_reported) {
            ck.add("blob", "record " + num(e.first_seq + i) + " field " + f.name +
                               " points into a .MB file that does not exist");
            mb_missing_reported = true;  // once is enough
          }
      }
    }
  }
  if (progress && !progress(done, chain.size())) return Status(err::kStopped, "Checking was stopped");

  if (info.keyed) {
    const std::string px_path = find_companion(fs, path, ".PX");
    if (px_path.empty()) {
      ck.add("px", "keyed table has no .PX primary index file");
    } else {
#if PDX_CHECK_PX
      auto px_file = fs->open(px_path, OpenMode::kRead);
      if (!px_file.ok()) return px_file.status();
      auto px = read_px(*px_file.value());
      if (!px.ok()) {
        if (px.status().code() == err::kIoRead) return px.status();
        ck.add("px", px.status().message());
      } else {
        // One fact for every chain block, including the empty ones, in chain order.
        std::vector<ChainBlockFacts> facts;
        for (size_t ci = 0; ci < chain.size(); ++ci)
          facts.push_back({chain[ci].block, chain[ci].count, first_keys[ci]});
        check_px_against_blocks(px.value().level1, facts, &ck.problems);
      }
#endif
    }
  }
  check_secondary_indexes(ck, h, table_sound);
  return ck.problems;
}

}  // namespace pdx
