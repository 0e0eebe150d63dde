// Renumbering the item table: the numbers 0, 1, 2, ... written into the item
// number field `Idx` of every record, in the table's record order, each
// record stored as the cursor moves on to the next.
//
// Works only through the dataset and its cursor, so every view linked to the
// dataset follows the walk. Errors of the data layer end the walk at once
// and propagate; records stored before keep their new numbers.
// GUI thread (or the one thread of a command-line caller).
#pragma once

#include <functional>
#include <string>

class TDataSet;

// Called after each record's number is assigned, with the running number and
// the record count; for progress shown by a command-line caller.
using TRenumberProgress = std::function<void(int number, int recordCount)>;

// The item number field the program renumbers.
extern const char* const kItemNumberField;

// Walks `table` from its first record and writes the running number into
// the field named `fieldName` (looked up at every record, without regard to
// letter case).
void RenumberItems(TDataSet& table, const TRenumberProgress& progress = nullptr,
                   const std::string& fieldName = kItemNumberField);
