#include "salvage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "blob.h"
#include "block_dir.h"
#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "table_impl.h"

namespace pdx {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

enum class Source { kChain, kOffChain, kCutBlock };

// The .DB's blocks as raw bytes: every block the file holds whole, and a
// last one cut short by the end of the file.
class RawBlocks {
 public:
  RawBlocks(File* file, uint64_t file_size, const TableHeader& h)
      : file_(file), h_(h), B_(h.info.block_size), R_(h.info.record_size) {
    const uint64_t data = file_size > h.info.header_size ? file_size - h.info.header_size : 0;
    whole_ = static_cast<uint32_t>(std::min<uint64_t>(data / B_, fmt::kMaxBlocks16));
    tail_ = whole_ < fmt::kMaxBlocks16 ? static_cast<uint32_t>(data - uint64_t(whole_) * B_) : 0;
  }
  // Blocks with at least their 6-byte header in the file.
  uint32_t blocks() const { return whole_ + (tail_ >= fmt::kBlockHeaderSize ? 1 : 0); }
  bool cut(uint32_t k) const { return k > whole_; }

  // Reads block k (1..blocks()) into buf_, decrypted; returns how many of
  // its bytes are trustworthy: all of a whole block; of the cut block, what
  // the file holds, and for an encrypted table only its whole 256-byte
  // chunks (the cipher mixes the bytes of a chunk).
  Status read(uint32_t k, uint32_t* present) {
    buf_.assign(B_, 0);
    size_t got = 0;
    PDX_RETURN_IF_ERROR(
        file_->read_at(h_.info.header_size + uint64_t(k - 1) * B_, buf_.data(), B_, &got));
    uint32_t n = static_cast<uint32_t>(got);
    if (h_.checksum != 0) {
      crypt::decrypt_block(buf_.data(), B_, h_.checksum, k);
      if (n < B_) n -= n % crypt::kChunk;
    }
    *present = n;
    return Status();
  }
  const uint8_t* data() const { return buf_.data(); }

  // Records of the block just read that are wholly present, given its count.
  uint32_t whole_records(int count, uint32_t present) const {
    if (count <= 0 || present < fmt::kBlockHeaderSize) return 0;
    return std::min<uint32_t>(count, (present - fmt::kBlockHeaderSize) / R_);
  }

 private:
  File* file_;
  const TableHeader& h_;
  uint32_t B_, R_;
  uint32_t whole_ = 0, tail_ = 0;
  std::vector<uint8_t> buf_;
};

struct Found {
  std::vector<uint8_t> data;
  Source source;
};

}  // namespace

Status salvage_records(FileSystem* fs, const std::string& path, const SalvageOptions& options,
                       Salvaged* out, SalvageReport* report) {
  auto opened = fs->open(path, OpenMode::kRead);
  if (!opened.ok()) return opened.status();
  File& file = *opened.value();
  auto size = file.size();
  if (!size.ok()) return size.status();
  auto parsed = read_header(file);
  if (!parsed.ok()) return Status(parsed.status()).with(path);
  out->header = std::move(parsed.value());
  const TableHeader& h = out->header;
  const uint32_t R = h.info.record_size, B = h.info.block_size;
  report->header_records = h.num_records;
  auto finding = [&](const std::string& s) { report->findings.push_back(s); };

  RawBlocks raw(&file, size.value(), h);
  const uint32_t nblocks = raw.blocks();
  std::vector<uint8_t> state(size_t(nblocks) + 1, 0);  // 1 chain, 2 free
  std::vector<Found> found;
  uint64_t cut_lost = 0;
  uint64_t scanned = 0;
  auto stopped = [&] { return options.progress && !options.progress(scanned, nblocks); };

  auto take = [&](uint32_t k, int count, uint32_t present, Source source) {
    const uint32_t whole = raw.whole_records(count, present);
    if (whole < static_cast<uint32_t>(std::max(count, 0))) {
      cut_lost += count - whole;
      finding("block " + num(k) + " is cut short by the end of the file: " + num(whole) +
              " of its " + num(count) + " records are whole");
    }
    if (raw.cut(k)) source = Source::kCutBlock;
    for (uint32_t i = 0; i < whole; ++i) {
      const uint8_t* r = raw.data() + fmt::kBlockHeaderSize + size_t(i) * R;
      found.push_back({std::vector<uint8_t>(r, r + R), source});
    }
  };

  // The chain, as far as it holds.
  uint32_t prev = 0;
  for (uint32_t k = h.first_block; k != 0;) {
    const std::string from =
        prev ? "block " + num(prev) + " links to block " : "the first block is ";
    if (k > nblocks) {
      finding("chain: " + from + num(k) + ", outside the file's " + num(nblocks) + " blocks");
      break;
    }
    if (state[k] != 0) {
      finding("chain: the chain loops back to block " + num(k));
      break;
    }
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw.read(k, &present));
    ++scanned;
    if (stopped()) return Status(err::kStopped, "Recovery was stopped");
    state[k] = 1;
    const BlockHeader bh = parse_block_header(raw.data());
    const int count = block_record_count(bh.last_offset, R, B);
    if (count < 0) {
      finding("chain: block " + num(k) + " has an impossible last record offset " +
              num(uint16_t(bh.last_offset)) + "; the chain is not followed past it");
      break;
    }
    take(k, count, present, Source::kChain);
    prev = k;
    k = bh.next;
  }

  // The free list, so that records left behind in freed blocks stay gone.
  for (uint32_t k = h.first_free_block; k != 0 && k <= nblocks;) {
    if (state[k] == 1) {
      finding("free list: block " + num(k) +
              " is on the chain too; the free list is not followed past it");
      break;
    }
    if (state[k] == 2) break;
    state[k] = 2;
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw.read(k, &present));
    k = parse_block_header(raw.data()).next;
  }

  // Blocks on neither list that look like data blocks, in file order.
  for (uint32_t k = 1; k <= nblocks; ++k) {
    if (state[k] != 0) continue;
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw.read(k, &present));
    ++scanned;
    if (stopped()) return Status(err::kStopped, "Recovery was stopped");
    const BlockHeader bh = parse_block_header(raw.data());
    const int count = block_record_count(bh.last_offset, R, B);
    if (bh.next > nblocks || bh.prev > nblocks || count < 1) continue;
    // Space the file grew by but nobody wrote is zeros; a block whose
    // present bytes are all zero holds nothing.
    if (codec::all_zero(raw.data(), present)) continue;
    const size_t before = found.size();
    take(k, count, present, Source::kOffChain);
    finding("block " + num(k) + " is on neither the chain nor the free list and looks like data: " +
            num(found.size() - before) + " records taken from it");
  }

  // A record seen twice is kept once: in a keyed table the first one of
  // its key; in an unkeyed one an off-chain copy of a chain record (a chain
  // may hold equal records; they stay).
  const bool keyed = h.info.keyed;
  uint32_t key_size = 0;
  for (int i = 0; i < h.info.key_fields; ++i) key_size += h.fields[i].size;
  std::unordered_set<std::string_view> seen;
  std::vector<Found> kept;
  kept.reserve(found.size());
  for (auto& f : found) {
    const std::string_view id(reinterpret_cast<const char*>(f.data.data()), keyed ? key_size : R);
    if (keyed || f.source != Source::kChain) {
      if (seen.count(id)) {
        ++report->duplicates;
        continue;
      }
    }
    // The view points into f.data, whose buffer moves into `kept` with it.
    seen.insert(id);
    kept.push_back(std::move(f));
  }
  seen.clear();

  for (const auto& f : kept) {
    switch (f.source) {
      case Source::kChain:
        ++report->from_chain;
        break;
      case Source::kOffChain:
        ++report->from_off_chain;
        break;
      case Source::kCutBlock:
        ++report->from_cut_block;
        break;
    }
  }
  const uint64_t recovered = kept.size();
  report->records_lost =
      std::max<uint64_t>(cut_lost, h.num_records > recovered ? h.num_records - recovered : 0);

  // BLObs: from the .MB where it can be read, else blank (memos keep the
  // bytes their leader copies).
  bool has_blobs = false;
  for (const auto& f : h.fields) has_blobs |= is_blob(f.type);
  std::unique_ptr<BlobFile> blob;
  if (has_blobs) {
    const std::string mb = find_companion(fs, path, ".MB");
    if (mb.empty()) {
      finding("blob: the .MB file is missing");
    } else {
      auto b = BlobFile::open(fs, mb, false, h.checksum);
      if (b.ok())
        blob = std::move(b.value());
      else
        finding("blob: the .MB file cannot be read: " + b.status().message());
    }
  }
  out->records.clear();
  out->records.reserve(kept.size());
  uint64_t blob_findings = 0;
  for (auto& f : kept) {
    Record rec;
    rec.data = std::move(f.data);
    for (size_t i = 0; has_blobs && i < h.fields.size(); ++i) {
      const FieldDesc& fd = h.fields[i];
      if (!is_blob(fd.type)) continue;
      uint8_t* p = rec.data.data() + fd.offset;
      const size_t leader = fd.size - fmt::kBlobDescriptorSize;
      const BlobDescriptor d = decode_blob_descriptor(p + leader);
      std::vector<uint8_t> bytes;
      Status st;
      if (d.length == 0) {
        // blank
      } else if (d.in_leader()) {
        if (d.length <= leader)
          bytes.assign(p, p + d.length);
        else
          st = Status(err::kCorruptBlob,
                      "a BLOb of " + num(d.length) + " bytes in a leader of " + num(leader));
      } else if (blob) {
        st = blob->read(p, fd.size, fd.type, &bytes);
      } else {
        st = Status(err::kCorruptBlob, "its .MB is not there");
      }
      if (!st.ok()) {
        ++report->blobs_lost;
        bytes.clear();
        if (fd.type == FieldType::kMemo && leader > 0) {
          bytes.assign(p, p + std::min<size_t>(leader, d.length));
          ++report->memos_cut;
        }
        if (blob_findings++ < 10)
          finding("blob: record " + num(out->records.size()) + " field " + fd.name + ": " +
                  st.message());
      }
      std::memset(p, 0, fd.size);
      rec.new_blobs[i] = std::move(bytes);
    }
    out->records.push_back(std::move(rec));
  }
  if (blob_findings > 10)
    finding("blob: " + num(blob_findings - 10) + " more BLObs could not be read");

  if (keyed) {
    // Off-chain blocks come in file order; the new table needs key order.
    TableSpec table_spec;
    table_spec.level = h.info.level;
    table_spec.key_fields = h.info.key_fields;
    table_spec.sort_order_name = h.info.sort_order_name;
    for (const auto& f : h.fields) table_spec.fields.push_back({f.name, f.type, f.size, f.decimals});
    auto layout = TableLayout::of(table_spec);
    if (layout.ok()) {
      const TableLayout& L = layout.value();
      bool in_order = true;
      for (size_t i = 1; i < out->records.size() && in_order; ++i)
        in_order = L.may_follow(out->records[i - 1].data.data(), out->records[i].data.data());
      if (!in_order)
        std::stable_sort(out->records.begin(), out->records.end(),
                         [&](const Record& a, const Record& b) {
                           return L.compare(a.data.data(), b.data.data()) < 0;
                         });
    }
  }
  return Status();
}

}  // namespace pdx
