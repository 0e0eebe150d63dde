#include "ItemRenumber.h"

#include "DataSet.h"
#include "Fields.h"

void RenumberItems(TDataSet& table, const TRenumberProgress& progress) {
  int number = 0;
  table.First();
  while (!table.Eof()) {
    table.Edit();
    // Looked up at every record: the field is found by name, whatever its case.
    table.FieldByName("Idx")->SetAsInteger(number);
    if (progress) progress(number, table.RecordCount());
    table.Next();
    ++number;
  }
}
