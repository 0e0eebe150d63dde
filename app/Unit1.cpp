/*
 * Connects the form description to the window's members and handlers, so that button clicks
 * renumber the item table or delete its current record.
 */
#include "Unit1.h"

#include "FormReader.h"
#include "ItemBinding.h"
#include "ItemRenumber.h"

extern const char unit1_form[];
extern const std::size_t unit1_form_size;

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* owner) : TForm(owner) {}

std::string_view TForm1::FormDescription() const { return {unit1_form, unit1_form_size}; }

void TForm1::DeclareBindings(TFormBindings& bindings) {
  // The strings here are the names the form description uses, so a rename must change both.
  bindings.Field("DBGrid1", &DBGrid1);
  bindings.Field("Table1", &Table1);
  bindings.Field("DataSource1", &DataSource1);
  bindings.Field("Button1", &Button1);
  bindings.Field("btnDel", &btnDel);
  bindings.Method("Button1Click", this, &TForm1::Button1Click);
  bindings.Method("FormCreate", this, &TForm1::FormCreate);
  bindings.Method("DBGrid1CellClick", this, &TForm1::DBGrid1CellClick);
  bindings.Method("btnDelClick", this, &TForm1::btnDelClick);
}

// The handlers catch nothing: an error ends the handler and the
// application's default error display shows it.

void TForm1::FormCreate(TObject* Sender) { BindItemTable(*this, *Table1); }

void TForm1::Button1Click(TObject* Sender) { RenumberItems(*Table1); }

void TForm1::DBGrid1CellClick(TColumn* Column) { btnDel->SetEnabled(true); }

void TForm1::btnDelClick(TObject* Sender) {
  // Takes the record current at the press, not the one clicked: click row 2, press Down, and
  // record 3 goes.
  Table1->Delete();
  // Skipped when Delete throws, as on an empty table, so the button then stays enabled.
  btnDel->SetEnabled(false);
}
