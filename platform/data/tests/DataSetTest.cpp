// The dataset state machine over an in-memory record source: moves, edit,
// insert, post, cancel, delete, their error texts and the notifications.
#include "TestSupport.h"

namespace {

using namespace datatest;
using pdx::FieldType;

// Hands back a dataset that is already open, so a test starts in browse mode, on the first record
// if there are any values. The rows go in before Open, and their order in the list is their order
// in the table.
std::unique_ptr<TMemDataSet> ShortTable(std::initializer_list<int> values) {
  auto ds = std::make_unique<TMemDataSet>(MakeDescs({{"Idx", FieldType::kShort, 2}}));
  ds->AddShorts(values);
  ds->Open();
  return ds;
}

// An engine stand-in whose store changes what it is given, as an engine
// filling in an auto-increment value or a BLOb descriptor does: the stored
// Idx is the given one plus 1000.
class TAlteringDataSet : public TMemDataSet {
 public:
  using TMemDataSet::TMemDataSet;

 protected:
  // The record arrives as const, so the change is made on a copy and the caller's edit buffer
  // keeps the value it gave. Idx is the first field, hence the read and write at the start of the
  // data: a given 5 is stored as 1005. The base class does the real store and its result goes back
  // unaltered.
  int InternalModify(int seq, const pdx::Record& rec) override {
    pdx::Record stored = rec;
    int16_t v = 0;
    pdx::codec::decode_short(stored.data.data(), &v);
    pdx::codec::encode_short(static_cast<int16_t>(v + 1000), stored.data.data());
    return TMemDataSet::InternalModify(seq, stored);
  }
};

// A client that counts scrolls and runs code when told.
class TCallbackLink : public TDataLink {
 public:
  int scrolls = 0;
  std::function<void()> onScroll, onChanged;

 protected:
  // The count goes up before the callback runs, so a link whose callback detaches or attaches
  // others has already recorded its own call.
  void DataSetScrolled(int) override {
    ++scrolls;
    if (onScroll) onScroll();
  }
  void DataSetChanged() override {
    if (onChanged) onChanged();
  }
};

TEST(DataSet, ClosedDatasetRefusesEveryOperationWithItsName) {
  // Never opened, so each call in the list below must fail on the closed check before it does
  // anything else.
  TMemDataSet ds(MakeDescs({{"Idx", FieldType::kShort, 2}}));
  const std::string closed = "Table1: Cannot perform this operation on a closed dataset";
  for (auto op : std::vector<std::function<void()>>{[&] { ds.First(); }, [&] { ds.Next(); },
                                                    [&] { ds.Last(); }, [&] { ds.Edit(); },
                                                    [&] { ds.Insert(); }, [&] { ds.Delete(); },
                                                    [&] { ds.Post(); }, [&] { ds.RecordCount(); }})
    EXPECT_EQ(ErrorOf(op), closed);
  EXPECT_EQ(ds.State(), dsInactive);
  // State and IsEmpty are the calls that must still answer on a closed dataset instead of raising
  // the error.
  EXPECT_TRUE(ds.IsEmpty());
}

TEST(DataSet, MovesSetEofAndBofOnlyWhenTheyRunOut) {
  auto ds = ShortTable({10, 11, 12});
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->RecNo(), 1);
  EXPECT_TRUE(ds->Bof());
  EXPECT_FALSE(ds->Eof());
  // The steps build on each other: each starts on the record and flags left by the one before, so
  // they cannot be reordered. Only the MoveBy steps return a real distance; the other lambdas
  // return 0 to fit the table. MoveBy(-5) from record 2 can go back just one, so it returns -1 and
  // sets Bof. MoveBy(2) from record 1 lands exactly on record 3 without running out, so Eof stays
  // false there.
  struct Step {
    std::function<int()> move;
    int recNo;
    bool bof, eof;
    int moved;
  } steps[] = {
      {[&] {
         ds->Next();
         return 0;
       },
       2, false, false, 0},
      {[&] {
         ds->Next();
         return 0;
       },
       3, false, false, 0},
      {[&] {
         ds->Next();
         return 0;
       },
       3, false, true, 0},  // no further record: stays
      {[&] {
         // Eof is a flag, not a position behind the last record: Prior goes from record 3 to
         // record 2 and does not spend a step on getting back to 3.
         ds->Prior();
         return 0;
       },
       2, false, false, 0},
      {[&] { return ds->MoveBy(-5); }, 1, true, false, -1},
      {[&] { return ds->MoveBy(2); }, 3, false, false, 2},
      {[&] {
         // First sets Bof outright, unlike a Prior or MoveBy that merely arrives on record 1.
         ds->First();
         return 0;
       },
       1, true, false, 0},
      {[&] {
         // Last sets Eof at once, whereas MoveBy(2) above reached the same record with Eof still
         // false.
         ds->Last();
         return 0;
       },
       3, false, true, 0},
      {[&] {
         // A jump by number clears both flags.
         ds->SetRecNo(2);
         return 0;
       },
       2, false, false, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(s.move(), s.moved);
    EXPECT_EQ(ds->RecNo(), s.recNo);
    EXPECT_EQ(ds->Bof(), s.bof);
    EXPECT_EQ(ds->Eof(), s.eof);
    // The values are 10, 11, 12 on records 1, 2, 3, so the current value has to be 9 plus RecNo.
    // This shows that the field buffer followed the cursor and not just the number.
    EXPECT_EQ(ds->FieldByName("idx")->AsInteger(), 9 + s.recNo);
  }
}

TEST(DataSet, EmptyTableHasNoCurrentRecordAndRefusesDelete) {
  auto ds = ShortTable({});
  // With no records both flags are set together and RecNo is 0, which no real record has, since
  // numbering starts at 1.
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_TRUE(ds->Eof());
  EXPECT_TRUE(ds->Bof());
  EXPECT_EQ(ds->RecNo(), 0);
  ds->First();
  EXPECT_TRUE(ds->Eof());
  // Fields can still be looked up and read on an empty table; they give null instead of an error.
  EXPECT_TRUE(ds->FieldByName("Idx")->IsNull());
  EXPECT_EQ(ErrorOf([&] { ds->Delete(); }),
            "Table1: Cannot perform this operation on an empty dataset");
}

TEST(DataSet, MoveStoresAChangedRecordAndCancelsAnUnchangedOne) {
  auto ds = ShortTable({5, 6});
  ds->Edit();
  EXPECT_EQ(ds->State(), dsEdit);
  // lockedSeq counts from 0 while RecNo counts from 1, so the lock on record 1 reads 0, and -1
  // means that no lock is held.
  EXPECT_EQ(ds->lockedSeq, 0);
  ds->Next();  // unchanged: cancelled, nothing stored
  EXPECT_EQ(ds->stores, 0);
  EXPECT_EQ(ds->lockedSeq, -1);
  EXPECT_EQ(ds->State(), dsBrowse);

  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(6);  // the same value still counts as a change
  EXPECT_TRUE(ds->Modified());
  // First has to post the change before it moves. The single store shows that Modified decides
  // this, not a comparison of the values.
  ds->First();
  EXPECT_EQ(ds->stores, 1);
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->RecNo(), 1);
}

TEST(DataSet, FailedStoreStopsTheMoveAndKeepsTheChange) {
  auto ds = ShortTable({1, 2, 3});
  ds->Next();
  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(42);
  // The failure is used up by one store: the test never clears it, yet the second Next below
  // succeeds.
  ds->failStore = pdx::Status(pdx::err::kKeyViolation, "Key violation");
  EXPECT_EQ(ErrorOf([&] { ds->Next(); }), "Key violation");
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 42);
  // ShortAt reads the source by a position counted from 0, past the edit buffer. Record 2 still
  // holds 2 there while the field already shows 42.
  EXPECT_EQ(ds->ShortAt(1), 2);
  ds->Next();  // the cause is gone: stored, then moved
  EXPECT_EQ(ds->ShortAt(1), 42);
  EXPECT_EQ(ds->RecNo(), 3);
  // Cancel brings back the stored values.
  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(7);
  ds->Cancel();
  // The cursor is on record 3, whose stored value is 3, so the 7 in the buffer is gone and the
  // lock with it.
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 3);
  EXPECT_EQ(ds->lockedSeq, -1);
}

TEST(DataSet, KeyedStoreKeepsTheCursorOnTheMovedRecordAndNextFollowsIt) {
  TMemDataSet ds(MakeDescs({{"Idx", FieldType::kShort, 2}, {"Name", FieldType::kAlpha, 8}}));
  // In keyed mode the source keeps its rows in order of value, so a store can change a record's
  // position.
  ds.keyed = true;
  ds.AddShorts({10, 20, 30, 40});
  ds.Open();
  ds.Edit();
  ds.FieldByName("Idx")->SetAsInteger(35);  // moves between 30 and 40
  ds.Post();
  // The rows are now 20, 30, 35, 40, which puts the changed record third. Had the cursor stayed at
  // position 1, Next would show 30 instead of 40.
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(ds.FieldByName("Idx")->AsInteger(), 35);
  ds.Next();
  EXPECT_EQ(ds.FieldByName("Idx")->AsInteger(), 40);
}

TEST(DataSet, CloseDropsAPendingEditAndReleasesTheLock) {
  auto ds = ShortTable({1});
  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(9);
  // Close does not post as a move does: the 9 is thrown away, and the source still has its 1.
  ds->Close();
  EXPECT_EQ(ds->State(), dsInactive);
  EXPECT_EQ(ds->stores, 0);
  EXPECT_EQ(ds->lockedSeq, -1);
  EXPECT_EQ(ds->ShortAt(0), 1);
}

TEST(DataSet, ReadOnlyDatasetRefusesEditAndInsert) {
  auto ds = ShortTable({1});
  // ShortTable returns an open dataset, so it is closed first and the flag is set before the next
  // Open.
  ds->Close();
  ds->readOnly = true;
  ds->Open();
  EXPECT_FALSE(ds->CanModify());
  EXPECT_FALSE(ds->FieldByName("Idx")->CanModify());
  EXPECT_EQ(ErrorOf([&] { ds->Edit(); }), "Table1: Cannot modify a read-only dataset");
  EXPECT_EQ(ErrorOf([&] { ds->Append(); }), "Table1: Cannot modify a read-only dataset");
  EXPECT_EQ(ds->State(), dsBrowse);
  // Delete makes no check of its own: the source's refusal comes through.
  ds->failDelete = pdx::Status(pdx::err::kWriteRefused, "Table is read only.").with("File: X.DB");
  // Text added to a status with with() becomes a second line of the message.
  EXPECT_EQ(ErrorOf([&] { ds->Delete(); }), "Table is read only.\nFile: X.DB");
  EXPECT_EQ(ds->RecordCount(), 1);
}

TEST(DataSet, LockRefusalLeavesBrowseMode) {
  auto ds = ShortTable({1});
  ds->failLock = pdx::Status(pdx::err::kRecordLocked, "Record locked by another user.");
  // The lock is taken by Edit itself, so a refusal shows before the user can type anything, and no
  // edit state is left to undo.
  EXPECT_EQ(ErrorOf([&] { ds->Edit(); }), "Record locked by another user.");
  EXPECT_EQ(ds->State(), dsBrowse);
}

TEST(DataSet, InsertAndAppendPlaceTheNewRecordAndAnUntouchedOneIsDropped) {
  auto ds = ShortTable({1, 2, 3});
  ds->Next();
  ds->Insert();
  EXPECT_EQ(ds->State(), dsInsert);
  // The new record takes the place of the current one and pushes it down: RecNo stays 2, and the
  // display counts four rows although nothing is stored yet.
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(ds->DisplayRowCount(), 4);
  ds->Next();  // untouched: dropped
  EXPECT_EQ(ds->RecordCount(), 3);
  EXPECT_EQ(ds->stores, 0);

  // Goes to record 2 again by known moves, so that the next insert does not depend on where the
  // dropped one left the cursor.
  ds->First();
  ds->Next();
  ds->Insert();
  ds->FieldByName("Idx")->SetAsString("7");
  ds->Post();
  EXPECT_EQ(ds->RecordCount(), 4);
  // The source now holds 1, 7, 2, 3: the insert went in before the record that was current.
  EXPECT_EQ(ds->ShortAt(1), 7);
  EXPECT_EQ(ds->RecNo(), 2);

  ds->Append();
  // Append counts the new record as number 5 after four stored ones, even before Post.
  EXPECT_EQ(ds->RecNo(), 5);
  ds->FieldByName("Idx")->SetAsInteger(8);
  ds->Post();
  EXPECT_EQ(ds->ShortAt(4), 8);
  EXPECT_EQ(ds->RecNo(), 5);
}

TEST(DataSet, DeleteFollowsItsFiveCases) {
  auto ds = ShortTable({1, 2, 3});
  // Insert mode: the new record is discarded, nothing deleted.
  ds->Insert();
  ds->FieldByName("Idx")->SetAsInteger(9);
  // Even a changed new record is only dropped: the 9 never reaches the source and the three rows
  // remain.
  ds->Delete();
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->RecordCount(), 3);
  // A pending change is never stored; the following record becomes current.
  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(99);
  ds->Delete();
  EXPECT_EQ(ds->State(), dsBrowse);
  EXPECT_EQ(ds->stores, 0);
  EXPECT_EQ(ds->RecordCount(), 2);
  // Record 1 was deleted, not stored as 99, and the row with 2 moved up into its place. The lock
  // taken by Edit must be gone too.
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 2);
  EXPECT_EQ(ds->lockedSeq, -1);
  // The last record: the one before it becomes current.
  ds->Last();
  ds->Delete();
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 2);
  ds->Delete();
  EXPECT_TRUE(ds->IsEmpty());
  EXPECT_EQ(ds->RecNo(), 0);
}

TEST(DataSet, FailedDeleteLeavesRecordsCursorAndPendingChange) {
  auto ds = ShortTable({1, 2});
  ds->Next();
  ds->Edit();
  ds->FieldByName("Idx")->SetAsInteger(5);
  ds->failDelete = pdx::Status(pdx::err::kRecordLocked, "Record locked by another user.");
  EXPECT_EQ(ErrorOf([&] { ds->Delete(); }), "Record locked by another user.");
  // The delete has to succeed before the edit is dropped. After a refusal the user still has the
  // typed 5, the edit state and the same record.
  EXPECT_EQ(ds->State(), dsEdit);
  EXPECT_EQ(ds->RecNo(), 2);
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 5);
  EXPECT_EQ(ds->RecordCount(), 2);
}

TEST(DataSet, RequiredFieldLeftBlankStopsThePost) {
  // The fourth value, true, marks Name as required. AddShorts fills only Idx, so Name starts out
  // blank.
  TMemDataSet ds(MakeDescs({{"Idx", FieldType::kShort, 2}, {"Name", FieldType::kAlpha, 8, true}}));
  ds.AddShorts({1});
  ds.Open();
  ds.Edit();
  ds.FieldByName("Idx")->SetAsInteger(2);
  // The check runs before the store and also when a move does the posting, so the move stops and
  // the edit stays open to be completed.
  EXPECT_EQ(ErrorOf([&] { ds.Next(); }), "Field 'Name' must have a value");
  EXPECT_EQ(ds.State(), dsEdit);
  EXPECT_EQ(ds.stores, 0);
  ds.FieldByName("Name")->SetAsString("x");
  ds.Post();
  EXPECT_EQ(ds.stores, 1);
}

TEST(DataSet, FieldByNameIgnoresCaseAndNamesTheMissingFieldAsAsked) {
  TMemDataSet ds(MakeDescs({{"IDX", FieldType::kShort, 2}}));
  ds.Open();
  EXPECT_EQ(ds.FieldByName("idx"), ds.Fields(0));
  // FindField answers a missing name with null, while FieldByName raises an error that repeats the
  // name as the caller spelled it.
  EXPECT_EQ(ds.FindField("Nope"), nullptr);
  EXPECT_EQ(ErrorOf([&] { ds.FieldByName("Idx2"); }), "Table1: Field 'Idx2' not found");
  EXPECT_EQ(ErrorOf([&] { ds.Fields(0)->SetAsInteger(1); }),
            "Table1: Dataset not in edit or insert mode");
}

TEST(DataSet, LinksHearEveryChangeAtOnce) {
  auto ds = ShortTable({1, 2, 3});
  TDataSource source(nullptr);
  TRecordingLink link;
  link.SetDataSource(&source);
  // The link is joined to the source before the source gets its dataset, so it hears the
  // attachment too. Those events are cleared below, because the next comparison is exact.
  source.SetDataSet(ds.get());
  EXPECT_TRUE(link.Active());
  link.Clear();

  ds->Next();
  EXPECT_EQ(link.events, std::vector<std::string>{"scroll:1"});
  link.Clear();
  // An edit asked for through the link puts the dataset into edit mode, as AutoEdit is on by
  // default.
  EXPECT_TRUE(link.Edit());  // AutoEdit
  EXPECT_TRUE(link.Saw("state"));
  ds->FieldByName("Idx")->SetAsInteger(20);
  EXPECT_TRUE(link.Saw("field:Idx"));
  link.Clear();
  // UpdateData runs before the store, so a client's pending text is stored.
  link.onUpdateData = [&] { ds->FieldByName("Idx")->SetAsInteger(21); };
  ds->Next();
  EXPECT_EQ(ds->ShortAt(1), 21);
  EXPECT_TRUE(link.Saw("update"));
  EXPECT_TRUE(link.Saw("changed"));
  EXPECT_TRUE(link.Saw("scroll:1"));
  // The hook writes to a field, which works only in edit or insert mode, so it is taken off once
  // the store is done.
  link.onUpdateData = nullptr;
  link.Clear();
  ds->Close();
  EXPECT_EQ(link.events, std::vector<std::string>{"active"});
  EXPECT_FALSE(link.Active());

  source.SetAutoEdit(false);
  ds->Open();
  // With AutoEdit off the link's request is turned down with false, not with an error, and the
  // dataset stays in browse mode.
  EXPECT_FALSE(link.Edit());
  EXPECT_EQ(ds->State(), dsBrowse);
}

TEST(DataSet, DisplayRowsShowTheEditBufferAndTheInsertedRowWithoutMoving) {
  auto ds = ShortTable({1, 2, 3});
  ds->Next();
  ds->Insert();
  ds->FieldByName("Idx")->SetAsInteger(9);
  std::vector<std::string> rows;
  // Rows count from 1, and the row being inserted counts as well. Row 2 comes from the edit buffer
  // and the others from the source, with the old record 2 shown as row 3.
  for (int r = 1; r <= ds->DisplayRowCount(); ++r) {
    std::vector<std::string> texts;
    ASSERT_TRUE(ds->ReadDisplayRow(r, &texts));
    rows.push_back(texts.at(0));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "9", "2", "3"}));
  std::vector<std::string> texts;
  // A row past the end gives false. After all this reading the insert must still be open with its
  // 9.
  EXPECT_FALSE(ds->ReadDisplayRow(5, &texts));
  EXPECT_EQ(ds->State(), dsInsert);
  EXPECT_EQ(ds->FieldByName("Idx")->AsInteger(), 9);
}

// The cursor shows what the store wrote, not what was given: after Post, and
// after every move that stored on its way (with or without a linked client).
TEST(DataSet, CursorShowsWhatTheStoreWroteAfterPostAndAfterEveryMove) {
  TAlteringDataSet ds(MakeDescs({{"Idx", FieldType::kShort, 2}}));
  ds.AddShorts({1, 2, 3});
  ds.Open();
  auto idx = [&] { return ds.FieldByName("Idx")->AsInteger(); };
  // Edit is called each time because every post or storing move goes back to browse mode.
  auto change = [&](int v) {
    ds.Edit();
    ds.FieldByName("Idx")->SetAsInteger(v);
  };
  change(5);
  ds.Post();
  EXPECT_EQ(idx(), 1005);
  change(6);
  // The move stores 6 as 1006 and then reads record 2. Prior afterwards shows that the altered
  // value, not the 6, is what record 1 holds.
  ds.Next();
  EXPECT_EQ(idx(), 2);
  ds.Prior();
  EXPECT_EQ(idx(), 1006);
  change(7);
  ds.First();  // stays on the first record
  EXPECT_EQ(idx(), 1007);
  ds.Last();
  change(8);
  // Here the cursor does not leave the record, so the buffer has to be read again after the store;
  // otherwise it would still show 8.
  ds.Next();  // no record after it: stays
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.RecNo(), 3);
  EXPECT_EQ(idx(), 1008);
  change(9);
  ds.Last();
  EXPECT_EQ(idx(), 1009);
  change(10);
  ds.MoveBy(-2);
  EXPECT_EQ(idx(), 1007);
  // Record 3 got its 10 as 1010 during the move, while the cursor is back on record 1 with the
  // 1007 from before.
  EXPECT_EQ(ds.ShortAt(2), 1010);

  // A linked client told of the store sees the stored record, before the
  // scroll that follows.
  TDataSource source(nullptr);
  source.SetDataSet(&ds);
  TCallbackLink link;
  link.SetDataSource(&source);
  // One list keeps the order of both notifications: a change is noted as a positive value and a
  // scroll as a negative one. The callbacks are set after the link is attached, so attaching adds
  // nothing.
  std::vector<int> seen;
  link.onChanged = [&] { seen.push_back(idx()); };
  link.onScroll = [&] { seen.push_back(-idx()); };
  change(11);
  ds.Next();
  // Exactly two entries: the stored 1011 first, then record 2 at the scroll. Edit and the field
  // assignment do not reach onChanged.
  EXPECT_EQ(seen, (std::vector<int>{1011, -2}));
}

// Clients that leave while the others are told are skipped; clients that
// come are told from the next notification on. Checked with a few links
// and with many.
TEST(DataSet, LinksLeavingOrComingWhileBeingToldAreSkippedOrWait) {
  for (const int count : {3, 12}) {
    SCOPED_TRACE(count);
    auto ds = ShortTable({1, 2, 3, 4});
    TDataSource source(nullptr);
    source.SetDataSet(ds.get());
    std::vector<std::unique_ptr<TCallbackLink>> links;
    for (int i = 0; i < count; ++i) {
      links.push_back(std::make_unique<TCallbackLink>());
      links.back()->SetDataSource(&source);
    }
    TCallbackLink late;
    // The first link, while being told, removes its neighbour, which has not had its turn yet, and
    // adds a new one. The neighbour must then miss this round and the newcomer must wait for the
    // next.
    links[0]->onScroll = [&] {
      links[1]->SetDataSource(nullptr);
      late.SetDataSource(&source);
    };
    ds->Next();
    EXPECT_EQ(links[0]->scrolls, 1);
    EXPECT_EQ(links[1]->scrolls, 0);
    // The links behind the removed one must not be skipped or told twice when the list changes
    // under the loop.
    for (int i = 2; i < count; ++i) EXPECT_EQ(links[i]->scrolls, 1) << i;
    EXPECT_EQ(late.scrolls, 0);
    links[0]->onScroll = nullptr;
    ds->Next();
    EXPECT_EQ(links[1]->scrolls, 0);
    EXPECT_EQ(links[count - 1]->scrolls, 2);
    EXPECT_EQ(late.scrolls, 1);
  }
}

TEST(DataSet, SourcesLeavingWhileBeingToldAreSkipped) {
  auto ds = ShortTable({1, 2, 3});
  TDataSource first(nullptr), second(nullptr), third(nullptr);
  TCallbackLink a, b, c;
  first.SetDataSet(ds.get());
  second.SetDataSet(ds.get());
  third.SetDataSet(ds.get());
  a.SetDataSource(&first);
  b.SetDataSource(&second);
  c.SetDataSource(&third);
  // The second source leaves the dataset while the first is passing on the scroll. Its link b
  // stays joined to that source but must hear nothing, and the third source still gets its turn.
  a.onScroll = [&] { second.SetDataSet(nullptr); };
  ds->Next();
  EXPECT_EQ(a.scrolls, 1);
  EXPECT_EQ(b.scrolls, 0);
  EXPECT_EQ(c.scrolls, 1);
}

}  // namespace
