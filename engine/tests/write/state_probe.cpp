/*
 * Judges what an interrupted store left of a table by reading it in several ways and comparing
 * each with snapshots taken before and after the store. A snapshot keeps the raw records, their
 * dump and the header bytes. The probe first opens the table once so that journaled stores are
 * finished, then gathers the rows pxlib sees, the records on the block chain, the checker's
 * findings, the engine's rows and a comparison of the secondary indexes with a fresh build. The
 * states are tried in a fixed order and the first that fits is the verdict, so the order of the
 * branches matters.
 */
#include "state_probe.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "block_dir.h"
#include "check.h"
#include "dump_format.h"
#include "header.h"
#include "pager.h"
#include "secondary.h"
#include "secondary_build.h"
#ifndef RENUMERO_NO_PEER
#include "px_peer.h"
#endif
#include "test_util.h"

namespace pdx::testing {
namespace {

#ifndef RENUMERO_NO_PEER
// The record lines of a dump (the second reader's rows).
std::string data_lines(const std::string& dump) {
  // Dropping the '#' lines leaves the form engine_rows builds, so that the two can be compared as
  // plain strings.
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out += line + "\n";
  return out;
}
#endif

// Writes tabs between fields and a newline after each record. A failed read leaves a marker in the
// text instead of stopping the test, so the later comparison with a good dump fails.
std::string engine_rows(Table& t) {
  pdxdump::Options opt;
  opt.full_blobs = true;
  std::string s;
  Record rec;
  for (uint32_t seq = 0; seq < t.record_count(); ++seq) {
    if (!t.read(seq, &rec).ok()) return s + "!record\n";
    for (size_t f = 0; f < t.fields().size(); ++f) {
      auto v = pdxdump::dump_value(t, f, rec, opt);
      if (f) s.push_back('\t');
      s += v.ok() ? v.value() : "!error";
    }
    s.push_back('\n');
  }
  return s;
}

// The records the chain holds, walked from the header's first block without
// trusting any count but each block's own. False when the chain is unusable.
bool chain_records(const std::string& path, std::vector<std::string>* out, std::vector<uint8_t>* header) {
  auto f = default_file_system()->open(path, OpenMode::kRead);
  if (!f.ok()) return false;
  auto h = read_header(*f.value());
  if (!h.ok()) return false;
  *header = h.value().raw;
  // The caller's header is already filled in, so it can still be compared when the walk below
  // fails.
  const uint32_t R = h.value().info.record_size, B = h.value().info.block_size;
  Pager pager(f.value().get(), h.value().info.header_size, B, h.value().checksum);
  if (!pager.reset().ok()) return false;
  std::set<uint32_t> seen;
  for (uint32_t k = h.value().first_block; k != 0;) {
    // A block met twice means the links form a loop, which would otherwise never end.
    if (!seen.insert(k).second) return false;
    const uint8_t* b = nullptr;
    if (!pager.read_block(k, &b).ok()) return false;
    BlockHeader bh = parse_block_header(b);
    // The count comes from the block's own last record offset; a negative one marks an offset that
    // fits no valid block.
    int n = block_record_count(bh.last_offset, R, B);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) out->emplace_back(reinterpret_cast<const char*>(b + 6 + size_t(i) * R), R);
    k = bh.next;
  }
  return true;
}

// chain = new records plus one record of the old state that the new one lacks.
bool moved_twice(std::vector<std::string> chain, const std::vector<std::string>& o,
                 const std::vector<std::string>& n) {
  // With exactly one record more than the new state, erasing every new record below leaves a
  // single one, so taking the first of the rest is valid.
  if (chain.size() != n.size() + 1) return false;
  // A multiset ignores order but counts duplicates. With old A, B, new A, C and chain C, A, B, the
  // record left over is B, which is in the old state only.
  std::multiset<std::string> rest(chain.begin(), chain.end());
  for (const auto& r : n) {
    auto it = rest.find(r);
    if (it == rest.end()) return false;
    rest.erase(it);
  }
  const std::string& extra = *rest.begin();
  return std::find(o.begin(), o.end(), extra) != o.end() && std::find(n.begin(), n.end(), extra) == n.end();
}

}  // namespace

const char* state_name(TableState s) {
  switch (s) {
    case TableState::kOld: return "old";
    case TableState::kNew: return "new";
    case TableState::kIndexLag: return "index-lag";
    case TableState::kHeaderLag: return "header-lag";
    case TableState::kFreeLag: return "free-lag";
    case TableState::kMoveLag: return "move-lag";
    case TableState::kBroken: return "broken";
  }
  return "?";
}

#ifdef RENUMERO_NO_PEER
std::string pxlib_rows(const std::string&, std::string* error) {
  *error = "no second reader in this build";
  return "";
}
#else
std::string pxlib_rows(const std::string& path, std::string* error) {
  std::string out;
  peer::PeerOptions opt;
  opt.full_blobs = true;
  // An empty table gives an empty string as well, so callers must look at the error text to tell
  // the two apart.
  if (!peer::dump_with_pxlib(path, opt, &out, error)) return "";
  return data_lines(out);
}
#endif

namespace {
// Whether every maintained secondary index of the table holds exactly the
// records a fresh build from the table holds, in the same order (block
// numbers included); *why says where it does not.
bool indexes_fresh(const std::string& dir, const std::string& name, std::string* why) {
  FileSystem* fs = default_file_system();
  TableHeader db;
  std::vector<uint8_t> records;
  std::vector<uint16_t> blocks;
  if (!read_chain_records(fs, dir + name, &db, &records, &blocks).ok()) {
    *why = "the table's chain does not read";
    return false;
  }
  auto indexes = read_secondary_indexes(fs, dir + name, db);
  if (!indexes.ok()) {
    *why = indexes.status().message();
    return false;
  }
  for (const auto& ix : indexes.value()) {
    // An index that is not maintained may rightly lag behind the table, so it is not judged.
    if (!ix.maintained) continue;
    std::vector<uint8_t> want, got;
    std::vector<uint16_t> x_blocks;
    TableHeader x;
    // Whole record bytes are compared in order, and an index that cannot be built or read counts
    // as stale.
    if (!index_records_for(ix, db, records, blocks, &want).ok() ||
        !read_chain_records(fs, ix.x_path, &x, &got, &x_blocks).ok() || want != got) {
      *why = "secondary index " + ix.x_path.substr(ix.x_path.rfind('/') + 1) + " is not a fresh build's";
      return false;
    }
  }
  return true;
}
}  // namespace

TableSnapshot snapshot(const std::string& dir, const std::string& name, const std::string& password) {
  TableSnapshot s;
  auto engine = create_engine();
  if (!password.empty()) engine->add_password(password);
  auto db = engine->connect(dir);
  EXPECT_TRUE(db.ok());
  auto problems = db.value()->check_table(name, {});
  EXPECT_TRUE(problems.ok() && problems.value().empty())
      << "snapshot of an unclean table: " << (problems.ok() && !problems.value().empty() ? problems.value()[0].message : "");
  auto t = db.value()->open_table(name, {true, false});
  EXPECT_TRUE(t.ok()) << t.status().to_string();
  if (!t.ok()) return s;
  Record rec;
  for (uint32_t i = 0; i < t.value()->record_count(); ++i) {
    EXPECT_TRUE(t.value()->read(i, &rec).ok());
    s.records.emplace_back(rec.data.begin(), rec.data.end());
  }
  s.dump = engine_rows(*t.value());
  std::vector<std::string> ignored;
  // The walk is wanted only for the header bytes here; the records were already read through the
  // engine.
  chain_records(dir + name, &ignored, &s.header);
  return s;
}

Probe probe(const std::string& dir, const std::string& name, const TableSnapshot& o, const TableSnapshot& n,
            const std::string& password) {
  Probe p;
  std::string err;
  {
    // As the next open of ours would: stores a stopped program journaled
    // are finished before anything is judged.
    auto engine = create_engine();
    if (!password.empty()) engine->add_password(password);
    auto db = engine->connect(dir);
    // The result is dropped because opening is the whole point. A table that does not open shows
    // up again in the second open below.
    if (db.ok()) (void)db.value()->open_table(name, {true, false});
  }
#ifdef RENUMERO_NO_PEER
  // No second reader (the Windows build): our engine and checker judge alone.
  p.pxlib_ok = p.pxlib_old = p.pxlib_new = true;
#else
  const std::string px = pxlib_rows(dir + name, &err);
  p.pxlib_ok = err.empty();
  p.pxlib_old = p.pxlib_ok && px == o.dump;
  p.pxlib_new = p.pxlib_ok && px == n.dump;
#endif

  std::vector<std::string> chain;
  std::vector<uint8_t> header;
  const bool chain_ok = chain_records(dir + name, &chain, &header);
  // Order counts here, unlike in moved_twice.
  p.chain_new = chain_ok && chain == n.records;

  auto engine = create_engine();
  if (!password.empty()) engine->add_password(password);
  auto db = engine->connect(dir);
  auto problems = db.value()->check_table(name, {});
  std::set<std::string> checks;
  std::string first_problem;
  if (problems.ok())
    for (const auto& pr : problems.value()) {
      // Only the names of the checks are kept, sorted and without repeats, as std::includes below
      // needs sorted ranges.
      checks.insert(pr.check);
      if (first_problem.empty()) first_problem = pr.check + ": " + pr.message;
    }
  auto t = db.value()->open_table(name, {true, false});
  std::vector<std::string> rows;
  std::string dump;
  if (t.ok()) {
    Record rec;
    // An unreadable record is left out, so the rows come up short against a snapshot of the same
    // length.
    for (uint32_t i = 0; i < t.value()->record_count(); ++i)
      if (t.value()->read(i, &rec).ok()) rows.emplace_back(rec.data.begin(), rec.data.end());
    dump = engine_rows(*t.value());
  }
  const bool clean = problems.ok() && problems.value().empty();
  std::string stale_index;
  const bool fresh = indexes_fresh(dir, name, &stale_index);
  // A stale index explains the verdict only when the checker itself had nothing to report.
  if (first_problem.empty()) first_problem = stale_index;
  // A keyed table's .PX is written after the .DB, so the free list may lag
  // together with the index.
  static const std::set<std::string> kFreeListChecks = {"file-blocks", "free-list", "px"};
  // The empty set is included in any set, so a table with no findings but a stale secondary index
  // still counts as index lag. Findings of "px" alone land there too, because that branch comes
  // first; "px" together with "free-list" falls through to the free-list lag.
  static const std::set<std::string> kIndexChecks = {"px", "xindex"};
  // When the old and new snapshots are equal, this branch wins and the state is reported as old.
  if (t.ok() && clean && rows == o.records && dump == o.dump && p.pxlib_old && fresh) {
    p.state = TableState::kOld;
  } else if (t.ok() && clean && rows == n.records && dump == n.dump && p.pxlib_new && fresh) {
    p.state = TableState::kNew;
  } else if (t.ok() && problems.ok() &&
             std::includes(kIndexChecks.begin(), kIndexChecks.end(), checks.begin(), checks.end()) &&
             rows == n.records && p.pxlib_new) {
    p.state = TableState::kIndexLag;
    p.detail = first_problem;
  } else if (t.ok() && problems.ok() && !checks.empty() && rows == n.records && p.pxlib_new &&
             std::includes(kFreeListChecks.begin(), kFreeListChecks.end(), checks.begin(),
                           checks.end())) {
    p.state = TableState::kFreeLag;
    p.detail = first_problem;
  } else if (chain_ok && header == o.header && moved_twice(chain, o.records, n.records)) {
    p.state = TableState::kMoveLag;
    p.detail = first_problem;
  } else if (chain_ok && header == o.header && (chain == o.records || chain == n.records)) {
    p.state = TableState::kHeaderLag;
    p.detail = first_problem;
  } else {
    p.state = TableState::kBroken;
    // Puts all the evidence on one line, for example "opens; px: ...; chain 60 records; header
    // old; pxlib reads".
    p.detail = std::string(t.ok() ? "opens" : "does not open: " + t.status().message()) + "; " + first_problem +
               "; chain " + (chain_ok ? std::to_string(chain.size()) + " records" : "unusable") + "; header " +
               (header == o.header ? "old" : header == n.header ? "new" : "other") + "; pxlib " +
               (p.pxlib_ok ? "reads" : "fails: " + err);
  }
  return p;
}

bool wait_until_nobody_holds(const std::string& db_path) {
  auto f = default_file_system()->open(db_path, OpenMode::kReadWrite);
  if (!f.ok()) return false;
  constexpr uint64_t kPresence = uint64_t(1) << 40;  // the presence lock byte
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // The exclusive lock is granted only when no one else holds the byte. It is given back at
    // once, so that this check does not itself look like a holder.
    if (f.value()->try_lock(kPresence, 1, LockKind::kExclusive).ok()) {
      f.value()->unlock(kPresence, 1);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace pdx::testing
