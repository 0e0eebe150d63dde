// TForm1: the main window. Its layout, settings and event bindings are its
// form description (Unit1.form), read when the window is created; the class
// adds only the named components and the handlers the description binds.
//
// Owned by the application; owns its five components. GUI thread only.
#pragma once

#include <string_view>

#include "DBGrids.h"
#include "DBTables.h"
#include "DataSource.h"
#include "Forms.h"
#include "StdCtrls.h"

class TForm1 : public TForm {
 public:
  explicit TForm1(TComponent* owner);

  std::string ClassName() const override { return "TForm1"; }

  TDBGrid* DBGrid1 = nullptr;
  TTable* Table1 = nullptr;
  TDataSource* DataSource1 = nullptr;
  TButton* Button1 = nullptr;
  TButton* btnDel = nullptr;

  void Button1Click(TObject* Sender);
  void FormCreate(TObject* Sender);
  void DBGrid1CellClick(TColumn* Column);
  void btnDelClick(TObject* Sender);

 protected:
  std::string_view FormDescription() const override;
  void DeclareBindings(TFormBindings& bindings) override;
};

extern TForm1* Form1;
