// Every real table in the fixtures, read by our engine and by pxlib, must
// give the same dump: the same schema line for line and the same value in
// every cell, except where pxlib is known to read a value differently (each
// exception below is matched cell by cell, never by skipping a table).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <sstream>

#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/engine.h"
#include "pdx/secondary_index.h"
#include "px_peer.h"
#include "corpus.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Our dump, built cell by cell so that one unreadable value shows as
// "!error" in its cell (as the peer prints it) instead of ending the dump.
std::string dump_with_engine(pdx::Table& t) {
  pdxdump::Options opt;
  opt.full_blobs = true;
  std::string s = pdxdump::header_lines(pdxdump::header_of(t));
  pdx::Record rec;
  uint32_t n = t.record_count();
  for (uint32_t seq = 0; seq < n; ++seq) {
    pdx::Status st = t.read(seq, &rec);
    if (!st.ok()) return s + "!record " + std::to_string(seq) + ": " + st.to_string() + "\n";
    for (size_t f = 0; f < t.fields().size(); ++f) {
      auto v = pdxdump::dump_value(t, f, rec, opt);
      if (f) s.push_back('\t');
      s += v.ok() ? v.value() : "!error";
    }
    s.push_back('\n');
  }
  return s + "#end\t" + std::to_string(n) + "\n";
}

// pxlib prints BCD nibbles above 9 as the characters after '9' (':' to
// '?'); we print them as hex digits.
std::string bcd_as_hex(std::string v) {
  for (char& c : v)
    if (c >= ':' && c <= '?') c = static_cast<char>('a' + (c - ':'));
  return v;
}

// Whether two differing cells are one of pxlib's known misreadings. Returns
// the name of the exception, or null when the difference is real. (pxlib's
// other known quirks need no exception: the peer tests blank 4-byte fields
// itself, both readers hand out a graphic without its 8-byte lead-in, and a
// Short of -32768 is stored as the blank value, so both print it blank.)
const char* known_exception(char type, const std::string& ours, const std::string& peer) {
  if (type == '#' && bcd_as_hex(peer) == ours && peer.find_first_of(":;<=>?") != std::string::npos)
    return "bcd-nibble";
  return nullptr;
}

class PeerCompare : public testing::TestWithParam<std::string> {};

TEST_P(PeerCompare, SameSchemaAndValues) {
  SKIP_WITHOUT_CORPUS();
  const fs::path path = fs::path(RENUMERO_FIXTURES) / GetParam();
  std::string peer, error;
  peer::PeerOptions popt;
  popt.full_blobs = true;
  peer::PeerFacts facts;
  ASSERT_TRUE(peer::dump_with_pxlib(path.string(), popt, &peer, &error, &facts)) << error;

  auto engine = pdx::create_engine();
  auto db = engine->connect(path.parent_path().string());
  ASSERT_TRUE(db.ok()) << db.status().to_string();
  pdx::OpenOptions oo;
  oo.read_only = true;
  auto table = db.value()->open_table(path.filename().string(), oo);
  if (facts.encrypted) {
    // Password-protected and the password is unknown: pxlib ignores the
    // protection, we must not open it without one.
    ASSERT_FALSE(table.ok()) << "opened a protected table without a password";
    EXPECT_EQ(table.status().code(), pdx::err::kNoRights) << table.status().to_string();
    return;
  }
  ASSERT_TRUE(table.ok()) << table.status().to_string();
  std::string ours = dump_with_engine(*table.value());

  auto ol = split(ours, '\n'), pl = split(peer, '\n');
  ASSERT_EQ(ol.size(), pl.size()) << "line counts differ\nours:\n" << ours.substr(0, 2000)
                                  << "\npeer:\n" << peer.substr(0, 2000);
  std::vector<char> types;
  std::map<std::string, int> exceptions;
  bool in_data = false;
  for (size_t i = 0; i < ol.size(); ++i) {
    if (!in_data) {
      ASSERT_EQ(ol[i], pl[i]) << "header line " << i + 1;
      if (ol[i].rfind("#field\t", 0) == 0) types.push_back(split(ol[i], '\t')[3][0]);
      in_data = ol[i] == "#data";
      continue;
    }
    if (ol[i].rfind("#end", 0) == 0 || ol[i].empty()) {
      EXPECT_EQ(ol[i], pl[i]);
      continue;
    }
    auto oc = split(ol[i], '\t'), pc = split(pl[i], '\t');
    ASSERT_EQ(oc.size(), types.size()) << "line " << i + 1 << ": " << ol[i];
    ASSERT_EQ(pc.size(), types.size()) << "line " << i + 1 << ": " << pl[i];
    for (size_t f = 0; f < types.size(); ++f) {
      if (oc[f] == pc[f]) continue;
      const char* why = known_exception(types[f], oc[f], pc[f]);
      if (why) {
        ++exceptions[why];
        continue;
      }
      ADD_FAILURE() << "line " << i + 1 << " field " << f + 1 << " (" << types[f] << ")\n ours: "
                    << oc[f].substr(0, 300) << "\n peer: " << pc[f].substr(0, 300);
    }
  }
  for (const auto& [name, n] : exceptions)
    RecordProperty(name, n);
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
  std::string n = info.param;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerCompare, testing::ValuesIn(corpus::table_params()), test_name);

}  // namespace

namespace {

// Items(Id Long key, Name Alpha 12) in 1 KB blocks, 500 records, with a
// maintained index on Name, descending and case-insensitive.
std::string make_indexed_items(const fs::path& dir, std::string* x_path) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "Items.DB").string();
  pdx::TableSpec index_spec;
  index_spec.level = 70;
  index_spec.block_size = 1024;
  index_spec.key_fields = 1;
  index_spec.fields = {{"Id", pdx::FieldType::kLong}, {"Name", pdx::FieldType::kAlpha, 12}};
  const char* names[] = {"kiwi", "Apple", "apple", "Fig", "melon", "Date"};
  int i = 0;
  EXPECT_TRUE(pdx::create_table(nullptr, db, index_spec, [&](pdx::Record* r, bool* more) {
                *more = i < 500;
                if (!*more) return pdx::Status();
                r->data.assign(16, 0);
                pdx::codec::encode_long(i + 1, r->data.data());
                const std::string n = std::string(names[i % 6]) + std::to_string(i % 7);
                std::copy(n.begin(), n.end(), r->data.begin() + 4);
                ++i;
                return pdx::Status();
              }).ok());
  pdx::SecondaryIndexSpec s;
  s.fields = {1};
  s.descending = {true};
  s.case_insensitive = true;
  s.name = "ByName";
  auto x = pdx::add_secondary_index(nullptr, db, s);
  EXPECT_TRUE(x.ok()) << x.status().to_string();
  if (x.ok()) *x_path = x.value();
  return db;
}

// The data rows pxlib prints for a file, split into fields.
std::vector<std::vector<std::string>> pxlib_rows(const std::string& path) {
  std::string dump, error;
  EXPECT_TRUE(peer::dump_with_pxlib(path, {}, &dump, &error)) << path << ": " << error;
  std::vector<std::vector<std::string>> rows;
  bool data = false;
  for (const auto& line : split(dump, '\n')) {
    if (line == "#data") data = true;
    else if (data && !line.empty() && line[0] != '#') rows.push_back(split(line, '\t'));
  }
  return rows;
}

struct IndexRow {
  std::string name;
  int id;
  int block;
};

// The index as pxlib reads it: one row per table record as pxlib reads the
// table, each its record's name upper-cased, in the index's order (name
// descending, then Id).
std::vector<IndexRow> expect_index_of_table(const std::string& db, const std::string& x) {
  std::map<std::string, std::string> name_of;  // Id -> Name
  for (const auto& c : pxlib_rows(db)) name_of[c[0]] = c.size() > 1 ? c[1] : "";
  std::vector<IndexRow> rows;
  for (const auto& c : pxlib_rows(x)) {
    EXPECT_EQ(c.size(), 3u);
    if (c.size() == 3) rows.push_back({c[0], std::stoi(c[1]), std::stoi(c[2])});
  }
  EXPECT_EQ(rows.size(), name_of.size());
  for (const auto& r : rows) {
    std::string upper = name_of[std::to_string(r.id)];
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r.name, upper) << r.id;
  }
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const IndexRow& a, const IndexRow& b) {
    return a.name != b.name ? a.name > b.name : a.id < b.id;
  }));
  return rows;
}

// A maintained secondary index we build, read by pxlib as the table it is
// laid out as, each row naming the block its record is in.
TEST(PeerSecondaryIndex, PxlibReadsTheIndexWeBuild) {
  const fs::path dir = fs::temp_directory_path() / ("peer-xindex-" + std::to_string(::getpid()));
  std::string x;
  const std::string db = make_indexed_items(dir, &x);
  const std::vector<IndexRow> rows = expect_index_of_table(db, x);
  ASSERT_EQ(rows.size(), 500u);
  const int per_block = (1024 - 6) / 16;
  for (const auto& r : rows) EXPECT_EQ(r.block, (r.id - 1) / per_block + 1) << r.id;
  fs::remove_all(dir);
}

// The same after stores of every kind through our engine (blocks split and
// freed, names and keys changed): pxlib reads the table and the index, and
// they agree.
TEST(PeerSecondaryIndex, PxlibReadsTheIndexAfterStores) {
  const fs::path dir = fs::temp_directory_path() / ("peer-xindex-stores-" + std::to_string(::getpid()));
  std::string x;
  const std::string db = make_indexed_items(dir, &x);
  {
    auto engine = pdx::create_engine();
    auto conn = engine->connect(dir.string() + "/");
    ASSERT_TRUE(conn.ok());
    auto t = conn.value()->open_table("Items.DB", {});
    ASSERT_TRUE(t.ok()) << t.status().to_string();
    pdx::Record rec;
    for (int i = 0; i < 300; ++i) {
      rec.data.assign(16, 0);
      pdx::codec::encode_long(1000 + i * 7 % 600, rec.data.data());
      const std::string n = (i % 2 ? "Pear" : "plum") + std::to_string(i % 11);
      std::copy(n.begin(), n.end(), rec.data.begin() + 4);
      if (i % 3 == 0) {
        ASSERT_TRUE(t.value()->insert(0, rec).ok());
      } else if (i % 3 == 1) {
        ASSERT_TRUE(t.value()->remove((i * 13) % t.value()->record_count()).ok());
      } else {
        ASSERT_TRUE(t.value()->modify((i * 17) % t.value()->record_count(), rec).ok());
      }
    }
  }
  expect_index_of_table(db, x);
  fs::remove_all(dir);
}

}  // namespace
