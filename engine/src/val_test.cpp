/*
 * Tests apply_val in two ways: on real .VAL files from a corpus, each paired with the .DB beside
 * it, and on a small file built in memory. The corpus tests get their field list from schema_of, a
 * minimal header reader, and skip when the corpus is absent. The in-memory tests need no files:
 * made_val and made_fields describe the same two-field table, and the malformed cases each spoil
 * one spot of that good file.
 */
#include "val.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include "corpus.h"

namespace {

namespace fs = std::filesystem;
using pdx::FieldDesc;
using pdx::FieldType;

const fs::path kReal = RENUMERO_FIXTURES;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Field types, sizes and names from a .DB header of level 4 or later, and
// its byte 0x2E.
struct MiniSchema {
  std::vector<FieldDesc> fields;
  uint8_t change_count = 0;
  uint8_t version = 0;
};

MiniSchema schema_of(const fs::path& db) {
  auto d = read_all(db);
  MiniSchema s;
  s.change_count = d[0x2E];
  s.version = d[0x39];
  // The shift binds tighter than the or, so this joins low byte and high byte: 0x02 and 0x00 give
  // 2.
  int n = static_cast<int16_t>(d[0x21] | d[0x22] << 8);
  // The names come after two arrays that grow with the field count, so their start has to be
  // computed. With 2 fields and version 0x0B it is 120 + 4 + 4 + 8 + 79 = 215.
  size_t names = 0x78 + 2 * n + 4 + 4 * n + (s.version >= 0x0C ? 261 : 79);
  uint32_t offset = 0;
  for (int i = 0; i < n; ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(d[0x78 + 2 * i]);
    // A BCD field takes 17 bytes whatever its size byte says. apply_val steps over values by this
    // size, so a wrong one would shift everything read after such a value.
    f.size = f.type == FieldType::kBcd ? 17 : d[0x78 + 2 * i + 1];
    f.offset = offset;
    offset += f.size;
    while (d[names]) f.name += static_cast<char>(d[names++]);
    ++names;
    s.fields.push_back(f);
  }
  return s;
}

// Finds the file with the same stem and the given extension in the same directory, ignoring case,
// since names such as AREACODE.VAL and logical.val mix both. ext includes the dot and may be in
// either case. An empty path means there is no such file.
fs::path companion(const fs::path& val, const char* ext) {
  std::string want = val.stem().string() + ext;
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  for (const auto& e : fs::directory_iterator(val.parent_path())) {
    std::string name = e.path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == want) return e.path();
  }
  return {};
}

// Every .VAL of a level-4+ table parses; its byte 0 matches the table's.
TEST(Val, EveryRealFileApplies) {
  SKIP_WITHOUT_CORPUS();
  int applied = 0;
  for (const auto& e : fs::recursive_directory_iterator(kReal)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".val") continue;
    fs::path db = companion(e.path(), ".db");
    if (db.empty()) continue;
    SCOPED_TRACE(e.path().string());
    auto s = schema_of(db);
    auto val = read_all(e.path());
    auto fields = s.fields;
    bool current = false;
    auto st = pdx::apply_val(val, s.change_count, &fields, &current);
    // The table's version picks the expected result, while apply_val goes by the version byte in
    // the .VAL itself. The change counts must match as well, or the call would return success
    // before it looks at the version.
    if (s.version < 5) {
      EXPECT_EQ(st.code(), pdx::err::kUnsupported) << st.to_string();
      continue;
    }
    EXPECT_TRUE(st.ok()) << st.to_string();
    EXPECT_TRUE(current);
    ++applied;
  }
  // Keeps the test from passing when the walk finds few or no usable files.
  EXPECT_GE(applied, 15);
}

struct Expect {
  std::string field;
  bool required;
  // Left empty, it means that the field must have no default.
  std::optional<std::vector<uint8_t>> default_value;
};

TEST(Val, RealChecksLandOnTheirFields) {
  SKIP_WITHOUT_CORPUS();
  struct Case {
    const char* val;
    std::vector<Expect> checked;  // every other field stays without checks
  } cases[] = {
      // Pictures only: nothing the engine keeps.
      {"leonhad-paradoxdriver/db/AREACODE.VAL", {}},
      {"steinm-pxlib/TypSammlung.VAL", {}},  // level 7
      {"leonhad-paradoxdriver/fields/logical.val", {{"BOOL", true, std::vector<uint8_t>{0x81}}}},
      {"leonhad-paradoxdriver/joins/C.VAL", {{"C", true, {}}, {"A", true, {}}}},
      {"leonhad-paradoxdriver/joins/secondary.val", {{"FK", true, {}}, {"Name", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    fs::path val_path = kReal / c.val;
    auto s = schema_of(companion(val_path, ".db"));
    auto fields = s.fields;
    bool current = false;
    auto st = pdx::apply_val(read_all(val_path), s.change_count, &fields, &current);
    ASSERT_TRUE(st.ok()) << st.to_string();
    ASSERT_TRUE(current);
    for (const auto& f : fields) {
      // A field missing from the list is still tested: it must come out not required and without
      // any value.
      auto it = std::find_if(c.checked.begin(), c.checked.end(),
                             [&](const Expect& x) { return x.field == f.name; });
      bool required = it != c.checked.end() && it->required;
      EXPECT_EQ(f.required, required) << f.name;
      EXPECT_FALSE(f.min_value) << f.name;
      EXPECT_FALSE(f.max_value) << f.name;
      if (it != c.checked.end() && it->default_value)
        EXPECT_EQ(f.default_value, it->default_value) << f.name;
      else
        EXPECT_FALSE(f.default_value) << f.name;
    }
  }
}

TEST(Val, OutdatedFileLeavesFieldsAlone) {
  SKIP_WITHOUT_CORPUS();
  fs::path val_path = kReal / "leonhad-paradoxdriver/fields/logical.val";
  auto s = schema_of(companion(val_path, ".db"));
  auto fields = s.fields;
  // Starts as true so that the false expected below can only come from the call.
  bool current = true;
  // The cast wraps 255 + 1 to 0, so the count differs from the file's first byte in every case.
  auto st = pdx::apply_val(read_all(val_path), static_cast<uint8_t>(s.change_count + 1), &fields,
                           &current);
  EXPECT_TRUE(st.ok());
  EXPECT_FALSE(current);
  EXPECT_FALSE(fields[0].required);
  EXPECT_FALSE(fields[0].default_value);
}

// A .VAL made here for a table of a Short field and an Alpha(3) field: the
// Short has min, max and default, the Alpha a picture and a table lookup.
std::vector<uint8_t> made_val() {
  std::vector<uint8_t> v(0x35, 0);
  v[0] = 0x5B;
  v[1] = 0x0B;
  v[2] = 2;
  // Appends the fixed part of one check. The caller must add the data that the flags announce
  // right after it, in the order min, max, default, picture, lookup.
  auto entry = [&](uint8_t index, uint8_t picture, uint8_t required, bool lookup, bool min,
                   bool max, bool def) {
    std::vector<uint8_t> e(0x1C, 0);
    e[0] = index, e[1] = picture, e[2] = required;
    // Any nonzero value would do here and in the marks below, as the parser only compares them
    // with zero.
    if (lookup) e[4] = 1;
    if (min) e[12] = 1;
    if (max) e[16] = 1;
    if (def) e[20] = 1;
    if (picture) e[24] = 1;
    v.insert(v.end(), e.begin(), e.end());
  };
  entry(0, 0, 1, false, true, true, true);
  // Shorts are stored high byte first with 0x8000 added, so -10 becomes 0x7FF6 and 100 becomes
  // 0x8064.
  v.insert(v.end(), {0x7F, 0xF6, 0x80, 0x64, 0x80, 0x05});  // -10, 100, 5
  entry(1, 4, 0, true, false, false, false);
  v.insert(v.end(), {'#', '#', '#', 0});
  v.insert(v.end(), 0x1A + 0x36, 0xEE);  // lookup table name and the rest
  size_t footer = v.size();
  // The footer lies at 53 + 28 + 6 + 28 + 4 + 80 = 199, which fits in one byte; the other three
  // bytes of the offset stay 0. Tests that move the footer rely on this and patch byte 9 alone.
  v[9] = static_cast<uint8_t>(footer);
  // The first two bytes are the field count, 2, which must agree with made_fields(). apply_val
  // reads nothing after them.
  v.insert(v.end(), {2, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0x03, 0x02, 0x01, 0x03});
  return v;
}

std::vector<FieldDesc> made_fields() {
  std::vector<FieldDesc> f(2);
  f[0].name = "N", f[0].type = FieldType::kShort, f[0].size = 2;
  f[1].name = "Code", f[1].type = FieldType::kAlpha, f[1].size = 3, f[1].offset = 2;
  return f;
}

TEST(Val, ValuesArePickedOutInOrder) {
  auto fields = made_fields();
  bool current = false;
  auto st = pdx::apply_val(made_val(), 0x5B, &fields, &current);
  ASSERT_TRUE(st.ok()) << st.to_string();
  ASSERT_TRUE(current);
  EXPECT_TRUE(fields[0].required);
  EXPECT_EQ(fields[0].min_value, (std::vector<uint8_t>{0x7F, 0xF6}));
  EXPECT_EQ(fields[0].max_value, (std::vector<uint8_t>{0x80, 0x64}));
  EXPECT_EQ(fields[0].default_value, (std::vector<uint8_t>{0x80, 0x05}));
  EXPECT_FALSE(fields[1].required);
  EXPECT_FALSE(fields[1].min_value || fields[1].max_value || fields[1].default_value);
}

TEST(Val, MalformedFilesNameTheirCheck) {
  const auto good = made_val();
  const size_t footer = good[9];
  // Each case changes a single byte or cuts the file. The offsets are sums over made_val's layout:
  // the second check starts at 0x35 + 0x1C + 6, past the first check and its three Short values,
  // so a change there must be made here too.
  struct Case {
    const char* what;
    size_t at;  // SIZE_MAX: cut the file to `value` bytes instead
    size_t value;
    const char* expect;
  } cases[] = {
      {"shorter than a header", SIZE_MAX, 20, "shorter than its header"},
      {"footer beyond the file", 9, 0xF0, "footer offset 0xF0 lies outside"},
      {"footer inside the header", 9, 0x10, "footer offset 0x10 lies outside"},
      {"field count", footer, 3, "describes 3 fields, the table has 2"},
      {"field index", 0x35, 7, "check 1 names field 8 of 2"},
      {"required flag", 0x35 + 2, 5, "required flag is 5"},
      {"more checks than entries", 2, 3, "check 3 at"},
      {"picture unterminated", 0x35 + 0x1C + 6 + 0x1C + 3, '#', "picture of 4 bytes is not a string"},
      {"picture without pointer", 0x35 + 0x1C + 6 + 24, 0, "picture length 4 disagrees"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    if (c.at == SIZE_MAX)
      bytes.resize(c.value);
    else
      bytes[c.at] = static_cast<uint8_t>(c.value);
    auto fields = made_fields();
    const auto before = fields;
    bool current = true;
    auto st = pdx::apply_val(bytes, 0x5B, &fields, &current);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), pdx::err::kCorruptVal);
    EXPECT_NE(st.message().find(c.expect), std::string::npos) << st.message();
    EXPECT_FALSE(current);
    // The cases that fail in the second check or later matter most here: by then the first check
    // has been parsed in full, and none of it may reach the caller's fields.
    EXPECT_FALSE(fields[0].required || fields[0].min_value);
    EXPECT_EQ(fields.size(), before.size());
  }
  // A lookup whose 0x50 bytes would run into the footer.
  auto bytes = good;
  // Takes 10 of the lookup's 80 bytes away and moves the footer down to 189. The lookup starts at
  // 119 and would end at 199, past the new footer, while everything before it still parses.
  bytes.erase(bytes.begin() + footer - 10, bytes.begin() + footer);
  bytes[9] = static_cast<uint8_t>(footer - 10);
  auto fields = made_fields();
  bool current = true;
  auto st = pdx::apply_val(bytes, 0x5B, &fields, &current);
  EXPECT_EQ(st.code(), pdx::err::kCorruptVal);
  EXPECT_NE(st.message().find("table lookup runs into the footer"), std::string::npos) << st.message();
}

}  // namespace
