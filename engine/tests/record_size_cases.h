// Tables whose records are large against the block: one record per block,
// two per block, and records that exactly fill a block (alone or in pairs),
// each put through every kind of store from the same five records. Shared by
// the engine's own test and the one that reads the results through pxlib.
//
// A record is a key field (Alpha: the id in eight digits, then filler) and
// Alpha fillers up to the record size, every byte non-zero, so that a record
// cut short or shifted by a byte reads back different.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pdx/codec.h"
#include "pdx/create.h"
#include "pdx/table.h"

namespace pdx::rs {

struct Shape {
  const char* name;
  int level;
  uint32_t block_size;
  uint16_t key_size;  // the Alpha key field
  uint32_t record_size;
};

// What the fault was found with: a long key and ten 255-byte fields, one
// record per 4 KB block.
inline constexpr Shape kLongKeyOnePerBlock4K = {"LongKeyOnePerBlock4K", 70, 4096, 255,
                                                255 + 10 * 255};

// Block sizes minus the 6-byte block header give the exact fills.
inline const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"OnePerBlock1K", 70, 1024, 8, 600},
      {"TwoPerBlock1K", 40, 1024, 8, 400},
      {"TwoFillBlock1K", 50, 1024, 8, 509},
      {"OneFillsBlock1K", 35, 1024, 8, 1018},
      kLongKeyOnePerBlock4K,
      {"TwoFillBlock4K", 30, 4096, 40, 2045},
      {"LongKeyOneFillsBlock4K", 50, 4096, 255, 4090},
      {"LongKeyOneFillsBlock16K", 70, 16384, 255, 16378},
      {"OneFillsBlock32K", 70, 32768, 20, 32762},
  };
  return all;
}

inline TableSpec table_spec_of(const Shape& s, bool keyed, const std::string& password) {
  TableSpec t;
  t.level = s.level;
  t.block_size = s.block_size;
  t.code_page = 437;
  t.key_fields = keyed ? 1 : 0;
  t.password = password;
  t.fields.push_back({"Key", FieldType::kAlpha, s.key_size});
  for (uint32_t left = s.record_size - s.key_size, i = 1; left > 0; ++i) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(left, 255));
    t.fields.push_back({"F" + std::to_string(i), FieldType::kAlpha, n});
    left -= n;
  }
  return t;
}

// Record `id` in its `version`: the key sorts by id; the fillers differ by
// id and version.
inline std::vector<uint8_t> make(const Shape& s, int id, int version) {
  std::vector<uint8_t> r(s.record_size);
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08d", id);
  for (uint32_t i = 0; i < s.record_size; ++i) {
    if (i < s.key_size)
      r[i] = static_cast<uint8_t>(i < 8 ? digits[i] : 'k');
    else
      r[i] = static_cast<uint8_t>('a' + (i * 7 + unsigned(id) * 3 + unsigned(version)) % 26);
  }
  return r;
}

inline const std::vector<int>& first_ids() {
  static const std::vector<int> ids = {10, 20, 30, 40, 50};
  return ids;
}

enum class Op { kInsert, kAppend, kModify, kRemove, kRemoveAllThenInsert };

// One store on the table of first_ids(). Insert: `id` goes to `seq` in an
// unkeyed table, where it sorts in a keyed one. Modify: the record at `seq`
// becomes `id` (a keyed record moves where the new key sorts).
struct Store {
  const char* name;
  Op op;
  uint32_t seq;
  int id;
};

inline const std::vector<Store>& stores() {
  static const std::vector<Store> all = {
      {"InsertBeforeAll", Op::kInsert, 0, 5},
      {"InsertBetween", Op::kInsert, 2, 25},
      {"InsertBeforeLast", Op::kInsert, 4, 45},
      {"InsertAfterAll", Op::kInsert, 5, 55},
      {"Append", Op::kAppend, 5, 60},
      {"ModifyInPlace", Op::kModify, 2, 30},
      {"ModifyKeyKeepingPlace", Op::kModify, 2, 33},
      {"ModifyFirstKeyKeepingPlace", Op::kModify, 0, 12},
      {"ModifyMovingForward", Op::kModify, 0, 35},
      {"ModifyMovingToTheEnd", Op::kModify, 1, 70},
      {"ModifyMovingBackward", Op::kModify, 4, 15},
      {"ModifyMovingToTheFront", Op::kModify, 3, 1},
      {"RemoveFirst", Op::kRemove, 0, 0},
      {"RemoveMiddle", Op::kRemove, 2, 0},
      {"RemoveLast", Op::kRemove, 4, 0},
      {"RemoveAllThenInsert", Op::kRemoveAllThenInsert, 0, 7},
  };
  return all;
}

using Model = std::vector<std::vector<uint8_t>>;  // records in table order

inline Status create(FileSystem* fs, const std::string& path, const Shape& s, bool keyed,
                     const std::string& password, Model* model) {
  model->clear();
  for (int id : first_ids()) model->push_back(make(s, id, 0));
  size_t i = 0;
  return create_table(fs, path, table_spec_of(s, keyed, password), [&](Record* out, bool* more) {
    *more = i < model->size();
    if (*more) out->data = (*model)[i++];
    return Status();
  });
}

// Runs the store on t and on the model; fails when the engine refuses it or
// answers another position than the model.
inline ::testing::AssertionResult apply(Table& t, const Shape& s, bool keyed, const Store& st,
                                        Model* model) {
  auto key_pos = [&](const std::vector<uint8_t>& r) {
    return uint32_t(
        std::lower_bound(model->begin(), model->end(), r,
                         [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                           return std::lexicographical_compare(a.begin(), a.begin() + s.key_size,
                                                               b.begin(), b.begin() + s.key_size);
                         }) -
        model->begin());
  };
  auto placed = [&](const Result<uint32_t>& got, uint32_t want) {
    if (!got.ok()) return ::testing::AssertionFailure() << got.status().to_string();
    if (got.value() != want)
      return ::testing::AssertionFailure() << "at " << got.value() << ", not " << want;
    return ::testing::AssertionSuccess();
  };
  auto insert = [&](uint32_t seq, const std::vector<uint8_t>& r, bool append) {
    const uint32_t at = keyed ? key_pos(r) : seq;
    Record rec;
    rec.data = r;
    auto got = append ? t.append(rec) : t.insert(seq, rec);
    model->insert(model->begin() + at, r);
    return placed(got, at);
  };
  switch (st.op) {
    case Op::kInsert:
    case Op::kAppend:
      return insert(st.seq, make(s, st.id, 1), st.op == Op::kAppend);
    case Op::kModify: {
      Record rec;
      rec.data = make(s, st.id, 2);
      auto got = t.modify(st.seq, rec);
      model->erase(model->begin() + st.seq);
      const uint32_t at = keyed ? key_pos(rec.data) : st.seq;
      model->insert(model->begin() + at, rec.data);
      return placed(got, at);
    }
    case Op::kRemove: {
      Status r = t.remove(st.seq);
      model->erase(model->begin() + st.seq);
      if (!r.ok()) return ::testing::AssertionFailure() << r.to_string();
      return ::testing::AssertionSuccess();
    }
    case Op::kRemoveAllThenInsert:
      while (!model->empty()) {
        Status r = t.remove(0);
        model->erase(model->begin());
        if (!r.ok()) return ::testing::AssertionFailure() << r.to_string();
      }
      return insert(0, make(s, st.id, 1), false);
  }
  return ::testing::AssertionFailure() << "unknown store";
}

// The table's records, read one by one, equal the model.
inline ::testing::AssertionResult holds(Table& t, const Model& model) {
  if (t.record_count() != model.size())
    return ::testing::AssertionFailure() << t.record_count() << " records, not " << model.size();
  Record rec;
  for (uint32_t i = 0; i < model.size(); ++i) {
    Status r = t.read(i, &rec);
    if (!r.ok()) return ::testing::AssertionFailure() << "record " << i << ": " << r.to_string();
    if (rec.data != model[i])
      return ::testing::AssertionFailure()
             << "record " << i << " is key " << std::string(rec.data.begin(), rec.data.begin() + 8)
             << ", not " << std::string(model[i].begin(), model[i].begin() + 8);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pdx::rs
