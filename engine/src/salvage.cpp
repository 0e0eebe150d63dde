#include "salvage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "blob.h"
#include "block_dir.h"
#include "crypt.h"
#include "format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "run_sort.h"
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
    // Space the file grew by but nobody wrote reads as zeros, which an
    // encrypted table's cipher would turn into bytes that look written.
    unwritten_ = codec::all_zero(buf_.data(), n);
    if (h_.checksum != 0) {
      crypt::decrypt_block(buf_.data(), B_, h_.checksum, k);
      if (n < B_) n -= n % crypt::kChunk;
    }
    *present = n;
    return Status();
  }
  const uint8_t* data() const { return buf_.data(); }
  // Whether the present bytes of the block just read are all zero as stored.
  bool unwritten() const { return unwritten_; }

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
  bool unwritten_ = false;
};

// A block whose records are taken: its first `take` records, numbered from
// `first` in the order of reading.
struct DataBlock {
  uint32_t k;
  uint32_t take;
  uint64_t first;
  Source source;
};

// A record and its number, as the sorts carry it: the number big-endian
// after the record's bytes, so that byte order is (record, number) order.
void put_seq(uint64_t seq, uint8_t* p) {
  for (int i = 7; i >= 0; --i, seq >>= 8) p[i] = static_cast<uint8_t>(seq);
}
uint64_t get_seq(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

class Salvager {
 public:
  Salvager(FileSystem* fs, const std::string& path, const SalvageOptions& options,
           const SalvageTarget& target, SalvageReport* report)
      : fs_(fs), path_(path), options_(options), target_(target), report_(report) {}

  Status run();

 private:
  Status tick() {
    if (options_.progress && !options_.progress(done_, total_))
      return Status(err::kStopped, "Recovery was stopped");
    return Status();
  }
  void finding(const std::string& s) { report_->findings.push_back(s); }
  Status find_data_blocks();
  void note_block(uint32_t k, int count, uint32_t present, bool on_chain);
  Status each_record(const std::function<Status(const uint8_t* rec, uint64_t seq)>& fn);
  Status open_blobs();
  Status emit(const uint8_t* data, uint64_t seq);
  Status sort_records(RunSorter* sorter);
  Status write_keyed_sorted();
  Status write_unkeyed_without_copies();

  FileSystem* fs_;
  const std::string& path_;
  const SalvageOptions& options_;
  const SalvageTarget& target_;
  SalvageReport* report_;

  std::unique_ptr<File> file_;
  TableHeader h_;
  std::unique_ptr<RawBlocks> raw_;
  uint32_t R_ = 0, B_ = 0;
  std::vector<DataBlock> data_;
  uint64_t records_ = 0;        // wholly present records in data_
  uint64_t chain_records_ = 0;  // of them, those on the chain (numbered first)
  uint64_t cut_lost_ = 0;
  uint64_t done_ = 0, total_ = 0;  // progress: blocks read, blocks to read

  // Keyed tables: whether the records come in an order the new table takes.
  std::unique_ptr<TableLayout> layout_;
  bool in_order_ = true;
  std::vector<uint8_t> last_;

  bool has_blobs_ = false;
  std::unique_ptr<BlobFile> blob_;
  uint64_t blob_findings_ = 0;
  uint64_t emitted_ = 0;
  Record rec_;
};

void Salvager::note_block(uint32_t k, int count, uint32_t present, bool on_chain) {
  const uint32_t whole = raw_->whole_records(count, present);
  if (whole < static_cast<uint32_t>(std::max(count, 0))) {
    cut_lost_ += count - whole;
    finding("block " + num(k) + " is cut short by the end of the file: " + num(whole) +
            " of its " + num(count) + " records are whole");
  }
  if (whole == 0) return;
  const Source source =
      raw_->cut(k) ? Source::kCutBlock : on_chain ? Source::kChain : Source::kOffChain;
  data_.push_back({k, whole, records_, source});
  records_ += whole;
  if (on_chain) chain_records_ = records_;
  if (layout_ && in_order_) {
    for (uint32_t i = 0; i < whole && in_order_; ++i) {
      const uint8_t* r = raw_->data() + fmt::kBlockHeaderSize + size_t(i) * R_;
      if (!last_.empty()) in_order_ = layout_->may_follow(last_.data(), r);
      last_.assign(r, r + R_);
    }
  }
}

// Which blocks hold records: the chain as far as it holds, then blocks on
// neither the chain nor the free list whose own contents make them data,
// in file order. Reads every block once; keeps only the block numbers.
Status Salvager::find_data_blocks() {
  const uint32_t nblocks = raw_->blocks();
  total_ = 2 * uint64_t(nblocks);
  std::vector<uint8_t> state(size_t(nblocks) + 1, 0);  // 1 chain, 2 free

  // The chain, as far as it holds. A link out of the file ends it (the
  // file was cut, or the link is damaged): the blocks after it are read
  // below as blocks off the chain.
  uint32_t prev = 0;
  for (uint32_t k = h_.first_block; k != 0;) {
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
    PDX_RETURN_IF_ERROR(raw_->read(k, &present));
    ++done_;
    PDX_RETURN_IF_ERROR(tick());
    state[k] = 1;
    const BlockHeader bh = parse_block_header(raw_->data());
    const int count = block_record_count(bh.last_offset, R_, B_);
    if (count < 0) {
      finding("chain: block " + num(k) + " has an impossible last record offset " +
              num(uint16_t(bh.last_offset)) + "; the chain is not followed past it");
      break;
    }
    note_block(k, count, present, true);
    prev = k;
    k = bh.next;
  }

  // The free list, so that records left behind in freed blocks stay gone.
  for (uint32_t k = h_.first_free_block; k != 0 && k <= nblocks;) {
    if (state[k] == 1) {
      finding("free list: block " + num(k) +
              " is on the chain too; the free list is not followed past it");
      break;
    }
    if (state[k] == 2) break;
    state[k] = 2;
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw_->read(k, &present));
    k = parse_block_header(raw_->data()).next;
  }

  // Blocks on neither list, in file order. Their own contents decide: a
  // record count the block can hold, and bytes that are not all zero, as
  // stored or as read (space the file grew by but nobody wrote). Their
  // links do not: in a file cut
  // short a block before the cut may well link to one beyond it.
  for (uint32_t k = 1; k <= nblocks; ++k) {
    if (state[k] != 0) continue;
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw_->read(k, &present));
    ++done_;
    PDX_RETURN_IF_ERROR(tick());
    const BlockHeader bh = parse_block_header(raw_->data());
    const int count = block_record_count(bh.last_offset, R_, B_);
    if (count < 1) continue;
    if (raw_->unwritten() || codec::all_zero(raw_->data(), present)) continue;
    const uint64_t before = records_;
    note_block(k, count, present, false);
    finding("block " + num(k) + " is on neither the chain nor the free list and looks like data: " +
            num(records_ - before) + " records taken from it");
  }
  return Status();
}

// The records of the data blocks, read again from the file, in the order
// they were found.
Status Salvager::each_record(const std::function<Status(const uint8_t* rec, uint64_t seq)>& fn) {
  for (const DataBlock& d : data_) {
    uint32_t present = 0;
    PDX_RETURN_IF_ERROR(raw_->read(d.k, &present));
    ++done_;
    PDX_RETURN_IF_ERROR(tick());
    const int count =
        block_record_count(parse_block_header(raw_->data()).last_offset, R_, B_);
    if (raw_->whole_records(count, present) != d.take)
      return Status(err::kTableDamaged, "Block " + num(d.k) +
                                            " changed while the table was being recovered")
          .with(path_);
    for (uint32_t i = 0; i < d.take; ++i)
      PDX_RETURN_IF_ERROR(fn(raw_->data() + fmt::kBlockHeaderSize + size_t(i) * R_, d.first + i));
  }
  return Status();
}

// BLObs: from the .MB where it can be read, else blank (memos keep the
// bytes their leader copies).
Status Salvager::open_blobs() {
  for (const auto& f : h_.fields) has_blobs_ |= is_blob(f.type);
  if (!has_blobs_) return Status();
  const std::string mb = find_companion(fs_, path_, ".MB");
  if (mb.empty()) {
    finding("blob: the .MB file is missing");
  } else {
    auto b = BlobFile::open(fs_, mb, false, h_.checksum);
    if (b.ok())
      blob_ = std::move(b.value());
    else
      finding("blob: the .MB file cannot be read: " + b.status().message());
  }
  return Status();
}

// Hands record `seq` (bytes at data) to the target, its BLObs read.
Status Salvager::emit(const uint8_t* data, uint64_t seq) {
  auto block = std::upper_bound(data_.begin(), data_.end(), seq,
                                [](uint64_t s, const DataBlock& d) { return s < d.first; });
  switch (std::prev(block)->source) {
    case Source::kChain:
      ++report_->from_chain;
      break;
    case Source::kOffChain:
      ++report_->from_off_chain;
      break;
    case Source::kCutBlock:
      ++report_->from_cut_block;
      break;
  }
  rec_.data.assign(data, data + R_);
  rec_.new_blobs.clear();
  for (size_t i = 0; has_blobs_ && i < h_.fields.size(); ++i) {
    const FieldDesc& fd = h_.fields[i];
    if (!is_blob(fd.type)) continue;
    uint8_t* p = rec_.data.data() + fd.offset;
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
    } else if (blob_) {
      st = blob_->read(p, fd.size, fd.type, &bytes);
    } else {
      st = Status(err::kCorruptBlob, "its .MB is not there");
    }
    if (!st.ok()) {
      ++report_->blobs_lost;
      bytes.clear();
      if (fd.type == FieldType::kMemo && leader > 0) {
        bytes.assign(p, p + std::min<size_t>(leader, d.length));
        ++report_->memos_cut;
      }
      if (blob_findings_++ < 10)
        finding("blob: record " + num(emitted_) + " field " + fd.name + ": " + st.message());
    }
    std::memset(p, 0, fd.size);
    rec_.new_blobs[i] = std::move(bytes);
  }
  ++emitted_;
  return target_.add(rec_);
}

// Every record into `sorter`, each followed by its order found (8 bytes).
Status Salvager::sort_records(RunSorter* sorter) {
  std::vector<uint8_t> buf(size_t(R_) + 8);
  return each_record([&](const uint8_t* r, uint64_t seq) {
    std::memcpy(buf.data(), r, R_);
    put_seq(seq, buf.data() + R_);
    return sorter->add(buf.data());
  });
}

// A keyed table whose records are not in key order as found: sorted by key
// (ties by the order found), and of each key the first found is kept.
Status Salvager::write_keyed_sorted() {
  const size_t item = R_ + 8;
  const TableLayout& L = *layout_;
  const uint32_t R = R_;
  RunSorter sorter(fs_, target_.scratch_path, item,
                   [&L, R](const uint8_t* a, const uint8_t* b) {
                     const int c = L.compare(a, b);
                     return c != 0 ? c < 0 : std::memcmp(a + R, b + R, 8) < 0;
                   },
                   target_.sort_memory);
  PDX_RETURN_IF_ERROR(sort_records(&sorter));
  const uint64_t base = done_, span = data_.size();
  std::vector<uint8_t> last;
  for (uint64_t n = 0;; ++n) {
    const uint8_t* p = nullptr;
    bool more = false;
    PDX_RETURN_IF_ERROR(sorter.next(&p, &more));
    if (!more) break;
    if ((n & 0xFFFF) == 0) {
      done_ = base + (records_ ? n * span / records_ : 0);
      PDX_RETURN_IF_ERROR(tick());
    }
    if (!last.empty() && L.compare(last.data(), p) == 0) {
      ++report_->duplicates;
      continue;
    }
    last.assign(p, p + R_);
    PDX_RETURN_IF_ERROR(emit(p, get_seq(p + R_)));
  }
  return Status();
}

// An unkeyed table with records off the chain: an off-chain record equal
// byte for byte to one found before it (a copy left by a store that moved
// records between blocks) is left out. The records are sorted by their
// bytes to find those copies, and then written in the order found.
Status Salvager::write_unkeyed_without_copies() {
  const size_t item = R_ + 8;
  RunSorter copies(fs_, target_.scratch_path + "2", 8,
                   [](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 8) < 0; },
                   target_.sort_memory);
  {
    RunSorter sorter(fs_, target_.scratch_path, item,
                     [item](const uint8_t* a, const uint8_t* b) {
                       return std::memcmp(a, b, item) < 0;
                     },
                     target_.sort_memory);
    PDX_RETURN_IF_ERROR(sort_records(&sorter));
    // Equal records are neighbours, the first found first: every later one
    // off the chain is a copy (the chain's own equal records stay).
    std::vector<uint8_t> group;
    for (uint64_t n = 0;; ++n) {
      const uint8_t* p = nullptr;
      bool more = false;
      PDX_RETURN_IF_ERROR(sorter.next(&p, &more));
      if (!more) break;
      if ((n & 0xFFFF) == 0) PDX_RETURN_IF_ERROR(tick());
      if (!group.empty() && std::memcmp(group.data(), p, R_) == 0) {
        if (get_seq(p + R_) >= chain_records_) {
          ++report_->duplicates;
          PDX_RETURN_IF_ERROR(copies.add(p + R_));
        }
        continue;
      }
      group.assign(p, p + R_);
    }
  }
  const uint8_t* next_copy = nullptr;
  bool more = false;
  PDX_RETURN_IF_ERROR(copies.next(&next_copy, &more));
  return each_record([&](const uint8_t* r, uint64_t seq) {
    if (more && get_seq(next_copy) == seq) return copies.next(&next_copy, &more);
    return emit(r, seq);
  });
}

Status Salvager::run() {
  auto opened = fs_->open(path_, OpenMode::kRead);
  if (!opened.ok()) return opened.status();
  file_ = std::move(opened.value());
  auto size = file_->size();
  if (!size.ok()) return size.status();
  auto parsed = read_header(*file_);
  if (!parsed.ok()) return Status(parsed.status()).with(path_);
  h_ = std::move(parsed.value());
  R_ = h_.info.record_size;
  B_ = h_.info.block_size;
  report_->header_records = h_.num_records;
  PDX_RETURN_IF_ERROR(target_.start(h_));

  if (h_.info.keyed) {
    TableSpec table_spec;
    table_spec.level = h_.info.level;
    table_spec.key_fields = h_.info.key_fields;
    table_spec.sort_order_name = h_.info.sort_order_name;
    for (const auto& f : h_.fields)
      table_spec.fields.push_back({f.name, f.type, f.size, f.decimals});
    auto layout = TableLayout::of(table_spec);
    if (layout.ok()) layout_ = std::make_unique<TableLayout>(std::move(layout.value()));
  }
  raw_ = std::make_unique<RawBlocks>(file_.get(), size.value(), h_);
  PDX_RETURN_IF_ERROR(find_data_blocks());
  PDX_RETURN_IF_ERROR(open_blobs());

  const bool copies_possible = !h_.info.keyed && chain_records_ < records_;
  const bool sort = layout_ && !in_order_;
  total_ = done_ + data_.size() * (sort || copies_possible ? 2 : 1);
  if (sort)
    PDX_RETURN_IF_ERROR(write_keyed_sorted());
  else if (copies_possible)
    PDX_RETURN_IF_ERROR(write_unkeyed_without_copies());
  else
    PDX_RETURN_IF_ERROR(each_record([&](const uint8_t* r, uint64_t seq) { return emit(r, seq); }));
  if (blob_findings_ > 10)
    finding("blob: " + num(blob_findings_ - 10) + " more BLObs could not be read");

  done_ = total_;
  PDX_RETURN_IF_ERROR(tick());

  const uint64_t recovered = report_->recovered();
  report_->records_lost =
      std::max<uint64_t>(cut_lost_, h_.num_records > recovered ? h_.num_records - recovered : 0);
  return Status();
}

}  // namespace

Status salvage_records(FileSystem* fs, const std::string& path, const SalvageOptions& options,
                       const SalvageTarget& target, SalvageReport* report) {
  return Salvager(fs, path, options, target, report).run();
}

}  // namespace pdx
