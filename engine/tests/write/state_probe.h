// What a table looks like after an interrupted store, judged against the
// states before (old) and after (new) the store.
//
//   kOld / kNew   opens, the checker finds nothing, our engine and pxlib
//                 read exactly the old / new records, and every
//                 maintained secondary index holds exactly what a fresh
//                 build from those records holds (block numbers included);
//   kIndexLag     the .DB is exactly the new state, the .PX or a secondary
//                 index still the old one (the checker's only findings are
//                 "px" or "xindex");
//   kHeaderLag    the header is byte for byte the old one while the block
//                 chain, walked without trusting the header's counts, holds
//                 exactly the old or the new records: the bookkeeping lags
//                 the data (the checker reports counts, links or the file
//                 length);
//   kFreeLag      the table is exactly the new state for every reader, but
//                 a block that left the chain does not have its free-list
//                 link yet (the checker's only findings are about the free
//                 list, and in a keyed table the .PX that follows the .DB);
//   kMoveLag      a keyed record moving between blocks is in both places:
//                 header the old one, chain = new records + the old copy;
//   kBroken       anything else.
#pragma once

#include <string>
#include <vector>

#include "pdx/engine.h"

namespace pdx::testing {

struct TableSnapshot {
  std::vector<std::string> records;  // raw record bytes in table order
  std::string dump;                  // data lines of the dump form
  std::vector<uint8_t> header;       // raw .DB header
};

enum class TableState { kOld, kNew, kIndexLag, kHeaderLag, kFreeLag, kMoveLag, kBroken };
const char* state_name(TableState s);

struct Probe {
  TableState state = TableState::kBroken;
  std::string detail;             // why, for kBroken and the lags
  bool pxlib_ok = false;          // pxlib read it without an error
  bool pxlib_old = false, pxlib_new = false;
  bool chain_new = false;         // the chain held the new records
};

// Takes a snapshot of a table that must open and check clean.
TableSnapshot snapshot(const std::string& dir, const std::string& name, const std::string& password = {});
Probe probe(const std::string& dir, const std::string& name, const TableSnapshot& old_state,
            const TableSnapshot& new_state, const std::string& password = {});

// Waits (up to 10 s) until nobody holds the table open any more: a killed
// process's store guardian keeps its open file, and with it the presence
// lock, until it has finished the store. False on a timeout.
bool wait_until_nobody_holds(const std::string& db_path);

// Data lines of pxlib's dump ("" and *error set when it fails).
std::string pxlib_rows(const std::string& path, std::string* error);

}  // namespace pdx::testing
