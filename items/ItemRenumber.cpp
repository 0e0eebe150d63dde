#include "ItemRenumber.h"

#include "DataSet.h"
#include "Fields.h"

const char* const kItemNumberField = "Idx";

void RenumberItems(TDataSet& table, const TRenumberProgress& progress,
                   const std::string& fieldName) {
  int number = 0;
  table.First();
  while (!table.Eof()) {
    table.Edit();
    table.FieldByName(fieldName)->SetAsInteger(number);
    if (progress) progress(number, table.RecordCount());
    table.Next();
    ++number;
  }
  // The walk is on disk when it is reported done.
  table.FlushBuffers();
}
