// TTable over the real engine module: start-up, existence test, opening
// (read-only repeat, password hook), settings, and reading real tables.
// Tables with chosen types or a password are made with the engine's table
// builder (linked into this test only); the rest are copies of fixtures.
#include <filesystem>
#include <set>

#include "TestSupport.h"
#include "corpus.h"
#include "pdx/create.h"

namespace {

using namespace datatest;
using pdx::FieldType;

// Gives each test its own folder, a closed table and a session that has not started the engine.
// Most tests call Make to write a table file, Bind to point table_ at it, and then Open or Exists,
// which start the engine by themselves.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory belongs to the whole session class and one test below points it elsewhere, so
    // it has to be set again before every test.
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
    Session().Close();  // each test starts the engine afresh
    Session().SetPasswordHook(nullptr);
    table_.SetName("Table1");
  }
  void TearDown() override {
    table_.Close();
    // A test's hook may refer to local variables that are gone by now, so it is removed here.
    Session().SetPasswordHook(nullptr);
    Session().Close();
  }
  // Works only while table_ is closed, since each of these settings is refused on an open table.
  // It also puts the type back to ttDefault, so a type chosen earlier does not carry over.
  void Bind(const std::string& name) {
    table_.SetDatabaseName(dir_.str());
    table_.SetTableName(name);
    table_.SetTableType(ttDefault);
  }
  // A table with the given fields and Idx values 0..count-1 in the first.
  void Make(const std::string& name, std::vector<pdx::NewField> fields, int count,
            const std::string& password = {}) {
    pdx::TableSpec table_spec;
    table_spec.fields = std::move(fields);
    table_spec.password = password;
    // The layout gives the record size needed for the rows. It is checked first because the row
    // callback reads through it.
    auto layout = pdx::TableLayout::of(table_spec);
    ASSERT_TRUE(layout.ok()) << layout.status().to_string();
    int i = 0;
    // The builder asks for one row at a time until more comes back false. With a count of 3 it
    // gets the values 0, 1 and 2, and the fourth call ends the table.
    auto st = pdx::create_table(pdx::default_file_system(), (dir_.path() / name).string(),
                                table_spec, [&](pdx::Record* out, bool* more) {
                                  *more = i < count;
                                  if (!*more) return pdx::Status();
                                  out->data.assign(layout->record_size(), 0);
                                  // Writes four bytes at the start of the record, so the first
                                  // field has to be a long or of the same stored form. The bytes
                                  // of the other fields stay zero.
                                  pdx::codec::encode_long(i++, out->data.data());
                                  return pdx::Status();
                                });
    ASSERT_TRUE(st.ok()) << st.to_string();
  }

  // Declared before table_, so the folder is destroyed after the table that has files in it.
  TempDir dir_;
  TTable table_{nullptr};
};

TEST_F(TableTest, MissingEngineModuleGivesTheStartUpError) {
  TSession::SetProgramDirectory(dir_.str());  // no module here
  // The builder is linked into the test and works without the engine module, so the table does
  // exist and the failure can come only from the start-up.
  Make("AREACODE.DB", {{"Idx", FieldType::kLong}}, 3);
  Bind("AREACODE.DB");
  try {
    // Exists is enough to start the engine, which is why the error shows here and not first at
    // Open.
    table_.Exists();
    FAIL() << "no error";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.Message(),
              "An error occurred while attempting to initialize the Borland Database Engine "
              "(error $2108)");
    EXPECT_EQ(e.ErrorCode(), 0x2108);
  }
  // A failed start must not leave the session marked as active.
  EXPECT_FALSE(Session().Active());
  EXPECT_FALSE(table_.Active());
}

TEST_F(TableTest, EngineErrorMessagesJoinEntriesOrFallBackToTheCode) {
  EXPECT_EQ(
      EDBEngineError(pdx::Status(0x2702, "Table does not exist.").with("File: /x/A.DB")).Message(),
      "Table does not exist.\nFile: /x/A.DB");
  // Without any message texts the code itself is shown, in hexadecimal.
  EXPECT_EQ(EDBEngineError(0x2a01, std::vector<std::string>{}).Message(), "BDE error $2A01");
}

TEST_F(TableTest, ExistenceTest) {
  Make("StdItems.DB", {{"Idx", FieldType::kLong}}, 3);
  std::filesystem::create_directory(dir_.path() / "Folder.DB");
  // Case does not matter in a name, and one without an extension is tried as a .DB file, so
  // "stditems" finds StdItems.DB. A folder with a fitting name does not count as a table, and an
  // empty name is simply not found.
  struct Case {
    std::string name;
    bool exists;
  } cases[] = {{"StdItems.DB", true}, {"STDITEMS.db", true}, {"Missing.DB", false},
               {"Folder.DB", false},  {"", false},           {"stditems", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bind(c.name);
    EXPECT_EQ(table_.Exists(), c.exists);
  }
  EXPECT_TRUE(Session().Active());  // started at first use and kept
  Bind("StdItems.DB");
  table_.Open();
  // With the file gone, the answer can come only from the table being open and not from a look at
  // the disk.
  std::filesystem::remove(dir_.path() / "StdItems.DB");
  EXPECT_TRUE(table_.Exists());  // an open table exists
}

TEST_F(TableTest, OpensARealTableOnItsFirstRecordWithTypedFields) {
  SKIP_WITHOUT_CORPUS();
  dir_.Copy("leonhad-paradoxdriver/db/CUSTOMER.DB");
  dir_.Copy("leonhad-paradoxdriver/db/CUSTOMER.PX");
  Bind("customer.db");
  TDataSource source(nullptr);
  TRecordingLink link;
  link.SetDataSource(&source);
  source.SetDataSet(&table_);
  link.Clear();
  table_.SetActive(true);
  // Opening sends this one event. The scroll or change events that a client might expect are not
  // sent on top of it.
  EXPECT_EQ(link.events, std::vector<std::string>{"active"});
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_EQ(table_.RecordCount(), 20);
  EXPECT_EQ(table_.RecNo(), 1);
  EXPECT_TRUE(table_.CanModify());
  ASSERT_EQ(table_.FieldCount(), 10);
  // The set checks which types occur, whatever order the ten fields have.
  std::set<TFieldType> types;
  for (int i = 0; i < table_.FieldCount(); ++i) types.insert(table_.Fields(i)->DataType());
  EXPECT_TRUE(types.count(ftAutoInc));
  EXPECT_TRUE(types.count(ftMemo));
  EXPECT_TRUE(types.count(ftString));
  EXPECT_TRUE(types.count(ftDate));
  // Walk to the end: every record once, Eof only after the last move.
  int seen = 1;
  while (true) {
    table_.Next();
    if (table_.Eof()) break;
    ++seen;
  }
  EXPECT_EQ(seen, 20);
  EXPECT_EQ(table_.RecNo(), 20);
}

TEST_F(TableTest, EveryFixtureTableReadsThroughTheFields) {
  SKIP_WITHOUT_CORPUS();
  // Every field of every record turns into display text without error.
  int tables = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(Fixtures())) {
    std::string ext = e.path().extension().string();
    if (ext != ".db" && ext != ".DB") continue;
    // Tables whose path speaks of encryption are left out, since this test sets no password hook.
    if (e.path().string().find("encrypt") != std::string::npos) continue;
    SCOPED_TRACE(e.path().string());
    // A fresh table for each file, so no settings or open state pass from one to the next.
    TTable t(nullptr);
    t.SetName("T");
    t.SetDatabaseName(e.path().parent_path().string() + "/");
    t.SetTableName(e.path().filename().string());
    t.SetReadOnly(true);
    try {
      t.Open();
    } catch (const EDBEngineError& err) {
      continue;  // the engine refuses some damaged fixtures; that is its affair
    }
    ++tables;
    std::vector<std::string> texts;
    // At most fifty rows of each table are read, which bounds the time spent on large ones.
    for (int row = 1; row <= std::min(t.RecordCount(), 50); ++row) {
      ASSERT_TRUE(t.ReadDisplayRow(row, &texts));
      EXPECT_EQ(static_cast<int>(texts.size()), t.FieldCount());
    }
    // Reading rows for display must not move the cursor: it is still on record 1, or 0 in an empty
    // table.
    EXPECT_EQ(t.RecNo(), t.RecordCount() > 0 ? 1 : 0);
  }
  // Refused files are skipped without a failure, so this lower limit keeps the test from passing
  // when hardly any table opens.
  EXPECT_GT(tables, 80);
}

TEST_F(TableTest, KnownValuesOfTypedFixtures) {
  SKIP_WITHOUT_CORPUS();
  // Values as a second reader (pxlib) shows them, in our display forms.
  struct Case {
    std::string file;
    int row;
    std::vector<std::string> texts;
    std::vector<TFieldType> types;
  } cases[] = {
      {"fields/date7.db", 3, {"2018-01-02", "09:25:25"}, {ftDate, ftTime}},
      {"fields/time.db", 2, {""}, {ftTime}},
      {"fields/bcd.db", 2, {"-1.23", "-1"}, {ftBCD, ftBCD}},
      {"fields/logical.db", 2, {"False"}, {ftBoolean}},
      {"fields/timestamp.db", 2, {"2020-02-01 01:00:01"}, {ftDateTime}},
      {"fields/long.db", 3, {"3", ""}, {ftAutoInc, ftInteger}},
      {"joins/joina.db", 2, {"2"}, {ftSmallint}},
      {"db/DECIMAL.DB", 1, {"-200"}, {ftFloat}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = std::filesystem::path(c.file).filename().string();
    dir_.Copy("leonhad-paradoxdriver/" + c.file);
    // The table is still open from the case before, and Bind would be refused on it.
    table_.Close();
    Bind(name);
    table_.Open();
    std::vector<std::string> texts;
    ASSERT_TRUE(table_.ReadDisplayRow(c.row, &texts));
    // Cuts the row down to the fields that the case lists.
    texts.resize(c.texts.size());
    EXPECT_EQ(texts, c.texts);
    for (size_t i = 0; i < c.types.size(); ++i)
      EXPECT_EQ(table_.Fields(static_cast<int>(i))->DataType(), c.types[i]);
    // Reads the first field again through the cursor, so both ways of reaching a record have to
    // agree.
    table_.SetRecNo(c.row);
    EXPECT_EQ(table_.Fields(0)->DisplayText(), c.texts[0]);
  }
}

TEST_F(TableTest, SettingsNeedAClosedTable) {
  Make("AREACODE.DB", {{"Idx", FieldType::kLong}}, 3);
  Bind("AREACODE.DB");
  table_.Open();
  const std::string open = "Table1: Cannot perform this operation on an open dataset";
  // Even a setting that would be harmless for the current table is refused, as the check looks
  // only at whether the table is open.
  for (auto set : std::vector<std::function<void()>>{
           [&] { table_.SetTableName("X.DB"); }, [&] { table_.SetDatabaseName("/tmp/"); },
           [&] { table_.SetTableType(ttParadox); }, [&] { table_.SetReadOnly(true); },
           [&] { table_.SetExclusive(true); }, [&] { table_.SetSessionName("Default"); },
           [&] { table_.SetIndexName("X"); }})
    EXPECT_EQ(ErrorOf(set), open);
  // The refused name must not have been taken over for the next Open either.
  EXPECT_EQ(table_.TableName(), "AREACODE.DB");
}

TEST_F(TableTest, OtherDriversAndMissingTablesFailWithTheEngineErrorAndStayClosed) {
  Make("AREACODE.DB", {{"Idx", FieldType::kLong}}, 3);
  // The content is the same readable table; only the extension differs. With ttDefault the
  // extension chooses the driver, so this copy fails while the original would open.
  std::filesystem::copy_file(dir_.path() / "AREACODE.DB", dir_.path() / "Items.DBF");
  for (auto [name, type] : std::vector<std::pair<std::string, TTableType>>{
           {"Items.DBF", ttDefault}, {"AREACODE.DB", ttDBase}, {"Missing.DB", ttDefault}}) {
    SCOPED_TRACE(name);
    // Set one by one because Bind would put the type back to ttDefault. The setters are accepted
    // on each pass because a failed Open leaves the table closed.
    table_.SetDatabaseName(dir_.str());
    table_.SetTableName(name);
    table_.SetTableType(type);
    EXPECT_THROW(table_.Open(), EDBEngineError);
    EXPECT_FALSE(table_.Active());
    // No fields may be left over from an attempt that failed halfway.
    EXPECT_EQ(table_.FieldCount(), 0);
  }
}

TEST_F(TableTest, FileWithoutWriteBitsOpensReadOnlyWithoutAMessage) {
  Make("AREACODE.DB", {{"Idx", FieldType::kLong}}, 135);
  const auto path = dir_.path() / "AREACODE.DB";
  // No write bits: on Windows the read-only attribute.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read,
                               std::filesystem::perm_options::replace);
  Bind("AREACODE.DB");
  // The test never asks for read-only access: Open has to repeat itself in that mode when the file
  // cannot be written, and IsReadOnlyOpen tells that this happened.
  table_.Open();
  EXPECT_TRUE(table_.Active());
  EXPECT_TRUE(table_.IsReadOnlyOpen());
  EXPECT_FALSE(table_.CanModify());
  EXPECT_EQ(table_.RecordCount(), 135);
  // Edit is stopped by the dataset's own check, hence the table name in the text, while the Delete
  // below gets as far as the engine.
  EXPECT_EQ(ErrorOf([&] { table_.Edit(); }), "Table1: Cannot modify a read-only dataset");
  EXPECT_EQ(table_.State(), dsBrowse);
  // Delete leaves the refusal to the engine.
  try {
    table_.Delete();
    FAIL() << "deleted on a read-only table";
  } catch (const EDBEngineError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
  EXPECT_EQ(table_.RecordCount(), 135);
}

TEST_F(TableTest, PasswordHookRepeatsTheOpenUntilRightOrCancelled) {
  Make("Secret.DB", {{"Idx", FieldType::kLong}}, 3, "Renumero1");
  Bind("Secret.DB");
  // Without a hook: the engine's refusal.
  try {
    table_.Open();
    FAIL();
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kNoRights);
  }

  // Each answer in the list is used for one call of the hook, so asked is also the number of
  // attempts to open with a password or to cancel.
  struct Case {
    std::vector<std::string> answers;  // "" = Cancel
    bool opens;
    int asked;
  } cases[] = {
      {{"Renumero1"}, true, 1},
      {{"wrong", "also wrong", "Renumero1"}, true, 3},
      {{""}, false, 1},
      {{"wrong", ""}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.size());
    // Without this the password accepted in the first case would still be known and the hook would
    // not be asked again.
    Session().Close();  // forget the passwords
    size_t asked = 0;
    Session().SetPasswordHook([&](std::string* pw) {
      // The at() call throws if the hook is asked more often than the case has answers, so an
      // endless repeat fails the test instead of hanging it.
      const std::string& a = c.answers.at(asked++);
      // Returning false ends the attempts, and Open then raises the same error as it does without
      // a hook.
      if (a.empty()) return false;
      *pw = a;
      return true;
    });
    Bind("Secret.DB");
    if (c.opens) {
      table_.Open();
      EXPECT_EQ(table_.RecordCount(), 3);
      EXPECT_EQ(table_.FieldByName("IDX")->AsInteger(), 0);
      // Closed here so that the next pass can close the session and call Bind again.
      table_.Close();
    } else {
      try {
        table_.Open();
        FAIL() << "opened";
      } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), pdx::err::kNoRights);
      }
      EXPECT_FALSE(table_.Active());
    }
    EXPECT_EQ(static_cast<int>(asked), c.asked);
  }
}

}  // namespace
