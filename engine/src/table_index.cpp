// Reading a table in a secondary index's order: the .X is walked in its
// chain order and each of its records fetched from the table by what it
// names (TableImpl members; the rules are in pdx/table.h).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "check.h"
#include "format.h"
#include "lock.h"
#include "open_index.h"
#include "table_impl.h"

namespace pdx {
namespace {

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string file_name_of(const std::string& path) { return path.substr(last_separator(path) + 1); }

// "index record 3 of C.X02": how an error names the record.
std::string index_record_name(const OpenIndex& ix, uint32_t i) {
  return "index record " + std::to_string(i + 1) + " of " + file_name_of(ix.index.x_path);
}

}  // namespace

Result<OpenIndex*> TableImpl::use_index(const std::string& name) {
  const SecondaryIndexInfo* info = nullptr;
  for (const auto& d : header_.info.secondary_indexes)
    if (same_ignoring_case(d.name, name) || same_ignoring_case(d.file_name, name)) {
      info = &d;
      break;
    }
  if (info == nullptr)
    return Status(err::kInvalidArgument, "The table has no secondary index named " + name);
  if (!info->problem.empty())
    return Status(err::kCorruptIndex,
                  "Secondary index " + info->file_name + " cannot be used: " + info->problem);

  const std::string dir = path_.substr(0, last_separator(path_) + 1);
  const std::string x_path = dir + info->file_name;
  OpenIndex* found = nullptr;
  for (auto& ix : indexes_)
    if (ix->index.x_path == x_path) found = ix.get();
  if (found != nullptr && found->table_raw == header_.raw) return found;

  // First use, or the table changed since: the .X as it stands now.
  auto index = read_secondary_index(fs_, x_path, header_);
  if (!index.ok()) return index.status();
  auto file = fs_->open(x_path, OpenMode::kRead);
  if (!file.ok()) return Status(file.status()).with(x_path);
  auto ix = std::make_unique<OpenIndex>();
  ix->index = std::move(index.value());
  ix->file = std::move(file.value());
  const TableHeader& xh = ix->index.header;
  ix->pager =
      std::make_unique<Pager>(ix->file.get(), xh.info.header_size, xh.info.block_size, xh.checksum);
  Status st = ix->pager->reset();
  if (st.ok()) st = ix->dir.build(*ix->pager, xh);
  if (!st.ok()) return st.with(x_path);
  ix->table_raw = header_.raw;
  if (!ix->index.maintained) {
    // Its records name positions in the table as it was: usable only while
    // nothing can have been added or taken away since.
    PDX_RETURN_IF_ERROR(dir_.complete());
    PDX_RETURN_IF_ERROR(ix->dir.complete());
    if (ix->dir.record_count() != dir_.record_count())
      return Status(err::kCorruptIndex,
                    "Non-maintained secondary index " + info->file_name +
                        " is out of date: it holds " + std::to_string(ix->dir.record_count()) +
                        " records, the table " + std::to_string(dir_.record_count()));
  }
  std::erase_if(indexes_,
                [&](const std::unique_ptr<OpenIndex>& o) { return o->index.x_path == x_path; });
  indexes_.push_back(std::move(ix));
  return indexes_.back().get();
}

Result<uint32_t> TableImpl::index_record_count(const std::string& name) {
  auto ix = use_index(name);
  if (!ix.ok()) return ix.status();
  PDX_RETURN_IF_ERROR(ix.value()->dir.complete());
  return ix.value()->dir.record_count();
}

Status TableImpl::read_by_index(const std::string& name, uint32_t i, Record* out) {
  uint32_t seq = 0;
  auto attempt = [&]() -> Status {
    auto ix = use_index(name);
    if (!ix.ok()) return ix.status();
    return read_by_index_now(ix.value(), i, out, &seq);
  };
  Status st = attempt();
  // As read(): a failure may come from another process's store half done.
  if (!st.ok() && may_be_passing(st) && !locks_->in_store() && !damage_confirmed_) {
    st = settled([&] {
      indexes_.clear();
      block_entries_.clear();
      return attempt();
    });
  }
  if (st.ok()) remember(seq, out->data.data());
  return st;
}

Status TableImpl::record_in_block(uint16_t b, uint32_t j, bool* found, uint32_t* seq) {
  *found = false;
  if (block_entries_raw_ != header_.raw || block_entries_.empty()) {
    PDX_RETURN_IF_ERROR(dir_.complete());
    block_entries_.assign(size_t(header_.info.file_blocks) + 1, -1);
    const auto& entries = dir_.entries();
    for (size_t e = 0; e < entries.size(); ++e)
      if (entries[e].block < block_entries_.size())
        block_entries_[entries[e].block] = static_cast<int32_t>(e);
    block_entries_raw_ = header_.raw;
  }
  if (b == 0 || b >= block_entries_.size() || block_entries_[b] < 0) return Status();
  const BlockEntry& e = dir_.entries()[static_cast<size_t>(block_entries_[b])];
  if (j >= e.count) return Status();
  *found = true;
  *seq = e.first_seq + j;
  return Status();
}

Status TableImpl::find_by_key(const OpenIndex& ix, const uint8_t* xrec, uint32_t* seq) {
  // The table's key, from the part of the index record that holds it.
  const auto& xf = ix.index.header.fields;
  const size_t m = ix.index.fields.size();
  std::vector<uint8_t> probe(header_.info.record_size, 0);
  for (int k = 0; k < header_.info.key_fields; ++k) {
    const FieldDesc& f = header_.fields[static_cast<size_t>(k)];
    std::memcpy(probe.data() + f.offset, xrec + xf[m + static_cast<size_t>(k)].offset, f.size);
  }
  const bool byte_order_alpha = header_.info.sort_order_name == "ascii" || header_.info.level < 40;
  bool unknown_order = false;
  // Keyed tables are in key order: a binary search over record numbers
  // (each step a read through the block directory, no scan).
  uint32_t lo = 0, hi = dir_.record_count();
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    PDX_RETURN_IF_ERROR(read_now(mid, &scratch_));
    bool known = true;
    const int c = compare_keys(probe.data(), scratch_.data.data(), header_.fields,
                               header_.info.key_fields, byte_order_alpha, &known);
    if (!known) {
      unknown_order = true;
      break;
    }
    if (c == 0) {
      *seq = mid;
      return Status();
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (unknown_order) {
    // Keys whose order under the table's collation this engine cannot tell
    // (text above 0x7F): every record is looked at.
    const uint32_t n = dir_.record_count();
    for (uint32_t s = 0; s < n; ++s) {
      PDX_RETURN_IF_ERROR(read_now(s, &scratch_));
      bool known = true;
      if (compare_keys(probe.data(), scratch_.data.data(), header_.fields, header_.info.key_fields,
                       true, &known) == 0) {
        *seq = s;
        return Status();
      }
    }
  }
  *seq = ~uint32_t(0);
  return Status();
}

Status TableImpl::read_by_index_now(OpenIndex* ix, uint32_t i, Record* out, uint32_t* seq) {
  out->new_blobs.clear();
  // The index's record i, read as read_now reads a table record.
  if (!ix->dir.listed(i)) PDX_RETURN_IF_ERROR(ix->dir.reach(i));
  const BlockEntry* e = ix->dir.find(i);
  if (e == nullptr)
    return Status(err::kRecordGone, "Index record " + std::to_string(i) + " is not in " +
                                        file_name_of(ix->index.x_path) + " (" +
                                        std::to_string(ix->dir.record_count()) + " records)");
  const uint8_t* xblock = nullptr;
  PDX_RETURN_IF_ERROR(ix->pager->read_block(e->block, &xblock));
  const uint32_t xr = ix->index.header.info.record_size;
  const int now = block_record_count(parse_block_header(xblock).last_offset, xr,
                                     ix->index.header.info.block_size);
  if (now < 0 || i - e->first_seq >= static_cast<uint32_t>(now))
    return Status(err::kCorruptCount, "Block " + std::to_string(e->block) + " of " +
                                          file_name_of(ix->index.x_path) +
                                          " holds fewer records than its chain said");
  const uint8_t* at = xblock + fmt::kBlockHeaderSize + size_t(i - e->first_seq) * xr;
  const std::vector<uint8_t> xrec(at, at + xr);  // the pager may reuse its buffer

  const uint32_t r = header_.info.record_size;
  // Each way of finding the record gives a candidate; the first that holds
  // the index's values is the one.
  auto holds = [&](uint32_t s, bool* ok) -> Status {
    *ok = false;
    PDX_RETURN_IF_ERROR(read_now(s, out));
    *ok = holds_index_values(ix->index, header_, out->data.data(), xrec.data());
    return Status();
  };
  bool found = false, ok = false;
  uint32_t s = 0;
  std::string named;
  if (ix->index.maintained) {
    const uint16_t hint = index_record_block(ix->index, xrec.data());
    named = "its block hint " + std::to_string(hint) + " and key";
    // The hinted block, if it is in the chain, holds the record unless it
    // has moved since (the hint is not kept up to date).
    PDX_RETURN_IF_ERROR(record_in_block(hint, 0, &found, &s));
    if (found) {
      const uint8_t* block = nullptr;
      PDX_RETURN_IF_ERROR(pager_->read_block(hint, &block));
      const int count =
          block_record_count(parse_block_header(block).last_offset, r, header_.info.block_size);
      const auto& xf = ix->index.header.fields;
      const size_t m = ix->index.fields.size();
      found = false;
      for (int j = 0; j < count && !found; ++j) {
        const uint8_t* rec = block + fmt::kBlockHeaderSize + size_t(j) * r;
        bool same = true;
        for (int k = 0; k < header_.info.key_fields && same; ++k) {
          const FieldDesc& f = header_.fields[static_cast<size_t>(k)];
          same = std::memcmp(rec + f.offset, xrec.data() + xf[m + static_cast<size_t>(k)].offset,
                             f.size) == 0;
        }
        if (same) {
          found = true;
          s += static_cast<uint32_t>(j);
        }
      }
    }
    if (!found) {
      PDX_RETURN_IF_ERROR(find_by_key(*ix, xrec.data(), &s));
      found = s != ~uint32_t(0);
    }
    if (found) PDX_RETURN_IF_ERROR(holds(s, &ok));
  } else {
    const IndexedPosition p = non_maintained_position(ix->index, xrec.data());
    named = "record " + std::to_string(p.record) + ", block " + std::to_string(p.block) +
            " offset " + std::to_string(p.offset);
    if (p.block > 0 && p.offset >= 0 && static_cast<uint32_t>(p.offset) % r == 0) {
      PDX_RETURN_IF_ERROR(record_in_block(static_cast<uint16_t>(p.block),
                                          static_cast<uint32_t>(p.offset) / r, &found, &s));
      if (found) PDX_RETURN_IF_ERROR(holds(s, &ok));
    }
    if (!ok && p.record >= 1 && static_cast<uint32_t>(p.record) <= dir_.record_count()) {
      s = static_cast<uint32_t>(p.record - 1);
      found = true;
      PDX_RETURN_IF_ERROR(holds(s, &ok));
    }
  }
  if (!ok) {
    out->data.clear();
    return Status(err::kCorruptIndex, index_record_name(*ix, i) +
                                          " names no record of the table (" + named +
                                          (found ? ": the record there holds other values)" : ")"))
        .with("the index is out of date");
  }
  if (ix->named_by.size() != dir_.record_count()) ix->named_by.assign(dir_.record_count(), 0);
  uint32_t& by = ix->named_by[s];
  if (by != 0 && by != i + 1) {
    out->data.clear();
    return Status(err::kCorruptIndex, index_record_name(*ix, i) + " names table record " +
                                          std::to_string(s + 1) + ", which index record " +
                                          std::to_string(by) + " names too")
        .with("the index is out of date");
  }
  by = i + 1;
  *seq = s;
  return Status();
}

}  // namespace pdx
