// A form with a grid over a real table made in a scratch directory through
// the engine's creation API and filled through the data components, for the
// grid's behaviour tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DBGrids.h"
#include "DBTables.h"
#include "Fixture.h"
#include "pdx/create.h"

namespace gridtest {

class TScratchDir {
 public:
  TScratchDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("renumero-grid-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// Idx (long), Name (alpha 20), Qty (short), Note (memo): `records` rows
// Idx = i, Name = "n<i>", Qty = 10 * i, Note blank.
inline void MakeItemTable(const std::string& dir, int records, int codePage = 936) {
  pdx::TableSpec table_spec;
  table_spec.level = 70;
  table_spec.code_page = codePage;
  table_spec.fields = {{"Idx", pdx::FieldType::kLong},
                 {"Name", pdx::FieldType::kAlpha, 20},
                 {"Qty", pdx::FieldType::kShort},
                 {"Note", pdx::FieldType::kMemo, 20}};
  auto builder = pdx::TableBuilder::begin(pdx::default_file_system(), dir + "StdItems.DB", table_spec);
  ASSERT_TRUE(builder.ok()) << builder.status().message();
  ASSERT_TRUE((*builder)->finish().ok());
  TTable t(nullptr);
  t.SetDatabaseName(dir);
  t.SetTableName("StdItems.DB");
  t.Open();
  for (int i = 1; i <= records; ++i) {
    t.Append();
    t.FieldByName("Idx")->SetAsInteger(i);
    t.FieldByName("Name")->SetAsString("n" + std::to_string(i));
    t.FieldByName("Qty")->SetAsInteger(10 * i);
    t.Post();
  }
  t.Close();
}

// "Idx:Name" of every stored record, read through a second handle.
inline std::vector<std::string> StoredRecords(const std::string& dir) {
  TTable t(nullptr);
  t.SetDatabaseName(dir);
  t.SetTableName("StdItems.DB");
  t.Open();
  std::vector<std::string> out;
  for (t.First(); !t.Eof(); t.Next())
    out.push_back(t.FieldByName("Idx")->AsString() + ":" + t.FieldByName("Name")->AsString());
  t.Close();
  return out;
}

inline const char* kGridForm = R"(object Form: TTestForm
  Caption = 'Grid'
  ClientWidth = 400
  ClientHeight = 260
  object DBGrid1: TDBGrid
    Left = 0
    Top = 0
    Width = 400
    Height = 200
    DataSource = DataSource1
    TabOrder = 0
  end
  object Button1: TButton
    Left = 10
    Top = 210
    Width = 80
    Height = 30
    TabOrder = 1
    OnClick = Button1Click
  end
  object Table1: TTable
    SessionName = 'Default'
    TableName = 'StdItems.DB'
  end
  object DataSource1: TDataSource
    DataSet = Table1
  end
end
)";

}  // namespace gridtest
