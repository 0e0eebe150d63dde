// The classes a form description may name.
#include "DBGrids.h"
#include "DBTables.h"
#include "DataSource.h"
#include "FormReader.h"
#include "StdCtrls.h"

namespace {

// Builds the registry entry of a control class: a factory and a property reader. The reader casts
// without a check, so it may only get objects made by the factory of the same entry.
template <class T>
TComponentClass ControlClass() {
  return {[](TComponent* owner) -> TComponent* { return new T(owner); },
          [](TComponent* c, const std::string& name, const TValue& value, TReadContext& context) {
            return static_cast<T*>(c)->ReadProperty(name, value, context);
          }};
}

}  // namespace

// Must run before a form naming one of these classes is read.
void RegisterStandardClasses() {
  RegisterComponentClass("TButton", ControlClass<TButton>());
  RegisterComponentClass("TDBGrid", ControlClass<TDBGrid>());
  // The table's properties are matched here by name instead of in a ReadProperty of its own, so a
  // new one needs a branch in this chain.
  RegisterComponentClass(
      "TTable", {[](TComponent* owner) -> TComponent* { return new TTable(owner); },
                 [](TComponent* c, const std::string& name, const TValue& value, TReadContext&) {
                   auto* t = static_cast<TTable*>(c);
                   if (name == "SessionName") t->SetSessionName(value.AsString());
                   else if (name == "DatabaseName") t->SetDatabaseName(value.AsString());
                   else if (name == "TableName") t->SetTableName(value.AsString());
                   else if (name == "ReadOnly") t->SetReadOnly(value.AsBool());
                   else if (name == "Exclusive") t->SetExclusive(value.AsBool());
                   else if (name == "IndexName") t->SetIndexName(value.AsString());
                   else return false;
                   // True means the name was known and applied; an unknown name has already
                   // returned false, leaving the caller to deal with it.
                   return true;
                 }});
  RegisterComponentClass(
      "TDataSource", {[](TComponent* owner) -> TComponent* { return new TDataSource(owner); },
                      [](TComponent* c, const std::string& name, const TValue& value, TReadContext& context) {
                        auto* s = static_cast<TDataSource*>(c);
                        // The value refers to another component, so the context gets a setter to
                        // call with the data set it finds. The setter holds a plain pointer to the
                        // data source, which must still be alive when it runs.
                        if (name == "DataSet")
                          context.Reference<TDataSet>(value, [s](TDataSet* d) { s->SetDataSet(d); });
                        else if (name == "AutoEdit") s->SetAutoEdit(value.AsBool());
                        else return false;
                        return true;
                      }});
}
