// Writing through TTable on real engine tables. Kept out of the build (the
// .pending suffix) until the engine's write path lands; rename to .cpp then.
#include "TestSupport.h"
#include "made_table.h"

namespace {

using namespace datatest;

class WriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
    Session().Close();
    // Unkeyed, level 4, an Idx-like Short field "ID" holding 1, 2, 3.
    ASSERT_TRUE(made::shorts_table((dir_.path() / "StdItems.DB").string(), {1, 2, 3}).ok());
    table_.SetName("Table1");
    table_.SetDatabaseName(dir_.str());
    table_.SetTableName("StdItems.DB");
    table_.Open();
  }
  void TearDown() override {
    table_.Close();
    Session().Close();
  }
  TempDir dir_;
  TTable table_{nullptr};
};

TEST_F(WriteTest, RenumberWalkStoresEveryRecordAndAnotherHandleSeesIt) {
  int n = 0;
  table_.First();
  while (!table_.Eof()) {
    table_.Edit();
    table_.FieldByName("id")->SetAsInteger(n++ * 10);
    table_.Next();
  }
  EXPECT_EQ(table_.State(), dsBrowse);
  EXPECT_EQ(table_.RecNo(), 3);
  TTable other(nullptr);
  other.SetDatabaseName(dir_.str());
  other.SetTableName("StdItems.DB");
  other.Open();
  std::vector<int> values;
  for (other.First(); !other.Eof(); other.Next()) values.push_back(other.Fields(0)->AsInteger());
  EXPECT_EQ(values, (std::vector<int>{0, 10, 20}));
}

TEST_F(WriteTest, RecordLockedByASecondHandleRefusesEdit) {
  TTable other(nullptr);
  other.SetName("Table2");
  other.SetDatabaseName(dir_.str());
  other.SetTableName("StdItems.DB");
  other.Open();
  other.Edit();
  try {
    table_.Edit();
    FAIL() << "edited a locked record";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kRecordLocked);
  }
  EXPECT_EQ(table_.State(), dsBrowse);
  other.Cancel();
  table_.Edit();
  EXPECT_EQ(table_.State(), dsEdit);
}

// Another user stored the record after this dataset read it: Edit starts
// from what is stored now, and Post keeps both changes.
TEST_F(WriteTest, EditStartsFromWhatAnotherUserStored) {
  TTable other(nullptr);
  other.SetName("Table2");
  other.SetDatabaseName(dir_.str());
  other.SetTableName("StdItems.DB");
  other.Open();
  other.Edit();
  other.Fields(0)->SetAsInteger(50);
  other.Post();
  table_.Edit();
  EXPECT_EQ(table_.Fields(0)->AsInteger(), 50);
  table_.Fields(0)->SetAsInteger(table_.Fields(0)->AsInteger() + 1);
  table_.Post();
  other.Close();
  other.Open();
  EXPECT_EQ(other.Fields(0)->AsInteger(), 51);
}

// The locked record moved away under a pending edit (another user inserted
// before it): Post fails with the engine's "record changed" error, stores
// nothing and leaves the dataset editing.
TEST_F(WriteTest, PostOverARecordAnotherUserMovedFailsAndKeepsEditing) {
  table_.Edit();
  table_.Fields(0)->SetAsInteger(77);
  TTable other(nullptr);
  other.SetName("Table2");
  other.SetDatabaseName(dir_.str());
  other.SetTableName("StdItems.DB");
  other.Open();
  other.Insert();
  other.Fields(0)->SetAsInteger(9);
  other.Post();
  try {
    table_.Post();
    FAIL() << "stored over a record it had not read";
  } catch (const EDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), pdx::err::kRecordChanged);
  }
  EXPECT_EQ(table_.State(), dsEdit);
  table_.Cancel();
  std::vector<int> values;
  for (other.First(); !other.Eof(); other.Next()) values.push_back(other.Fields(0)->AsInteger());
  EXPECT_EQ(values, (std::vector<int>{9, 1, 2, 3}));
}

TEST_F(WriteTest, DeleteMovesToTheFollowingRecordThenThePrevious) {
  table_.Next();
  table_.Delete();
  EXPECT_EQ(table_.RecordCount(), 2);
  EXPECT_EQ(table_.Fields(0)->AsInteger(), 3);
  table_.Delete();
  EXPECT_EQ(table_.Fields(0)->AsInteger(), 1);
  table_.Delete();
  EXPECT_TRUE(table_.IsEmpty());
}

TEST_F(WriteTest, InsertAppendAndCloseWithoutStoring) {
  table_.Append();
  table_.Fields(0)->SetAsInteger(4);
  table_.Post();
  EXPECT_EQ(table_.RecordCount(), 4);
  EXPECT_EQ(table_.RecNo(), 4);
  table_.First();
  table_.Edit();
  table_.Fields(0)->SetAsInteger(99);
  table_.Close();  // dropped
  table_.Open();
  EXPECT_EQ(table_.Fields(0)->AsInteger(), 1);
}

}  // namespace
