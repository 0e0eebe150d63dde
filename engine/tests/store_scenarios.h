// Stores that make several writes each (a split, a freed block, a keyed
// move, an index that grows), for the tests that stop a process in the
// middle of one: each with the table it starts from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pdx/engine.h"
#include "write_fixture.h"

namespace pdx::test {

struct StoreScenario {
  std::string name;
  bool keyed;
  int rows;
  int step;  // between the keys of consecutive rows
  std::function<Status(Table&)> store;
  // Maintained secondary indexes on Name (case-insensitive) and on Val,
  // which the store changes too.
  bool indexed = false;
};

inline std::vector<wt::Row> scenario_rows(const StoreScenario& s) {
  std::vector<wt::Row> rows;
  for (int i = 0; i < s.rows; ++i) rows.push_back({i * s.step, "r" + std::to_string(i), double(i)});
  return rows;
}

// 1 KB blocks hold 28 records.
inline const std::vector<StoreScenario>& store_scenarios() {
  static const std::vector<StoreScenario> all = {
      {"InsertSplitsAMiddleBlock", false, 100, 1,
       [](Table& t) { return t.insert(40, wt::encode({1000, "new", 1})).status(); }},
      {"DeleteFreesABlock", false, 57, 1, [](Table& t) { return t.remove(56); }},
      {"KeyedMoveToALaterBlock", true, 100, 10,
       [](Table& t) { return t.modify(40, wt::encode({905, "moved", 5})).status(); }},
      {"KeyedInsertGrowsTheIndex", true, 2100, 10,
       [](Table& t) { return t.insert(0, wt::encode({405, "new", 1})).status(); }},
      {"IndexedInsertSplits", true, 100, 10,
       [](Table& t) { return t.insert(0, wt::encode({405, "new", 1.5})).status(); }, true},
  };
  return all;
}

inline Status make_scenario_table(const StoreScenario& s, const std::string& dir) {
  PDX_RETURN_IF_ERROR(wt::create(default_file_system(), dir + "T.DB", s.keyed, 70, "", scenario_rows(s)));
  if (!s.indexed) return Status();
  return wt::add_name_and_val_indexes(default_file_system(), dir + "T.DB");
}

}  // namespace pdx::test
