// Field conversions: the integer assignment by field type, text in and out,
// code page limits, read-only fields, and the invalid-text errors.
#include "TestSupport.h"

namespace {

using namespace datatest;
using pdx::FieldType;

// A one-record dataset in edit mode whose only field is `Idx` of the type.
std::unique_ptr<TMemDataSet> EditingTable(FieldType type, uint16_t size, int codePage = 1252) {
  auto ds = std::make_unique<TMemDataSet>(MakeDescs({{"Idx", type, size}}), codePage);
  // The filler writes nothing, so the tests start from a blank Idx and IsNull can show that a
  // refused value left no trace.
  ds->AddRecord([](pdx::Record&) {});
  ds->Open();
  // Leaves the dataset in edit mode, since assignments to a field are refused in browse mode.
  ds->Edit();
  return ds;
}

TEST(Fields, IntegerAssignmentByFieldType) {
  // The kShort rows stop at -32767 because -32768, though inside the range the message names, is
  // the mark for a blank and has its own test below. For kBcd the size is the number of decimal
  // places, and a whole number is shown without them.
  struct Case {
    FieldType type;
    uint16_t size;
    int32_t n;
    std::string stored;  // AsString after the assignment and a post
    std::string error;   // or the error raised
  } cases[] = {
      {FieldType::kLong, 4, 2147483647, "2147483647", ""},
      {FieldType::kLong, 4, -5, "-5", ""},
      {FieldType::kAutoInc, 4, 70000, "70000", ""},
      {FieldType::kShort, 2, 0, "0", ""},
      {FieldType::kShort, 2, 32767, "32767", ""},
      {FieldType::kShort, 2, -32767, "-32767", ""},
      {FieldType::kShort, 2, 32768, "",
       "32768 is not a valid value for field 'Idx'. The allowed range is -32768 to 32767"},
      {FieldType::kShort, 2, 1000000, "",
       "1000000 is not a valid value for field 'Idx'. The allowed range is -32768 to 32767"},
      {FieldType::kNumber, 8, 123456, "123456", ""},
      {FieldType::kCurrency, 8, -7, "-7", ""},
      {FieldType::kBcd, 2, 1234567, "1234567", ""},
      {FieldType::kBcd, 0, -42, "-42", ""},
      {FieldType::kAlpha, 2, 100, "10", ""},  // the digits cut to the field size
      {FieldType::kAlpha, 10, -123, "-123", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, pdx::type_letter(c.type)) + " " + std::to_string(c.n));
    auto ds = EditingTable(c.type, c.size);
    TField* idx = ds->FieldByName("Idx");
    // A refused value is never posted: the error has to come from the assignment itself, before
    // anything reaches the record.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf([&] { idx->SetAsInteger(c.n); }), c.error);
      EXPECT_TRUE(idx->IsNull());  // nothing written
      continue;
    }
    idx->SetAsInteger(c.n);
    // Posting first means that the text below comes from the stored record and not just from the
    // edit buffer.
    ds->Post();
    EXPECT_EQ(idx->AsString(), c.stored);
    // A kAlpha field may have cut the digits: 100 in a field of size 2 is stored as "10", so
    // reading it back as a number would not give n.
    if (c.type != FieldType::kAlpha) {
      EXPECT_EQ(idx->AsInteger(), c.n);
    }
  }
}

TEST(Fields, ReadOnlyFieldCannotBeModified) {
  auto ds = EditingTable(FieldType::kShort, 2);
  TField* idx = ds->FieldByName("Idx");
  idx->SetReadOnly(true);
  EXPECT_FALSE(idx->CanModify());
  // The dataset is in edit mode, so the refusal can come only from the field's own flag.
  EXPECT_EQ(ErrorOf([&] { idx->SetAsInteger(1); }), "Field 'Idx' cannot be modified");
  EXPECT_FALSE(ds->Modified());
}

TEST(Fields, TextRoundTripsByType) {
  // Output has one fixed form whatever the input looked like: spaces around a number go, an
  // exponent is worked out, months and days get two digits, and missing seconds become 00. A kBcd
  // value of -0.004 rounds to 0 and loses its sign. Bytes are filled up with zeros to the field
  // size, so three bytes in a field of four end in 00. Empty text stores a blank for text and
  // number fields alike.
  struct Case {
    FieldType type;
    uint16_t size;
    std::string in, out;
  } cases[] = {
      {FieldType::kAlpha, 20, "hello", "hello"},
      {FieldType::kShort, 2, " -12 ", "-12"},
      {FieldType::kNumber, 8, "2.5", "2.5"},
      {FieldType::kNumber, 8, "-0.125e1", "-1.25"},
      {FieldType::kBcd, 2, "12.345", "12.35"},  // rounded to two places
      {FieldType::kBcd, 2, "-0.004", "0"},
      {FieldType::kBcd, 4, "-1.5", "-1.5"},
      {FieldType::kLogical, 1, "true", "True"},
      {FieldType::kLogical, 1, "F", "False"},
      {FieldType::kDate, 4, "2000-01-01", "2000-01-01"},
      {FieldType::kDate, 4, "1996/5/4", "1996-05-04"},
      {FieldType::kTime, 4, "12:34:56.789", "12:34:56.789"},
      {FieldType::kTime, 4, "00:00", "00:00:00"},
      {FieldType::kTimestamp, 8, "2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {FieldType::kBytes, 4, "00ff10", "00FF1000"},
      {FieldType::kAlpha, 5, "", ""},
      {FieldType::kLong, 4, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, pdx::type_letter(c.type)) + " '" + c.in + "'");
    auto ds = EditingTable(c.type, c.size);
    TField* f = ds->Fields(0);
    f->SetText(c.in);
    ds->Post();
    EXPECT_EQ(f->Text(), c.out);
    // Holds for every row because the only empty outputs come from empty input, which must read
    // back as null.
    EXPECT_EQ(f->IsNull(), c.out.empty());
  }
}

TEST(Fields, InvalidTextIsRefusedAndNothingChanges) {
  // The whole text has to be valid, so "12a" and "2020-01-01 x" fail instead of being read up to
  // the bad character. Digits that form a number too big for the type give the range message, not
  // the invalid integer one. A kMemo field refuses SetText whatever the text is, although
  // SetAsString is accepted further down.
  struct Case {
    FieldType type;
    uint16_t size;
    std::string in, error;
  } cases[] = {
      {FieldType::kShort, 2, "12a", "'12a' is not a valid integer value"},
      {FieldType::kLong, 4, "99999999999",
       "99999999999 is not a valid value for field 'Idx'. The allowed range is -2147483648 to "
       "2147483647"},
      {FieldType::kNumber, 8, "1,5", "'1,5' is not a valid floating point value"},
      {FieldType::kNumber, 8, "nan", "'nan' is not a valid floating point value"},
      {FieldType::kBcd, 2, "1.2.3", "'1.2.3' is not a valid BCD value"},
      {FieldType::kBcd, 2, "123456789012345678901234567890123",
       "'123456789012345678901234567890123' is not a valid BCD value"},
      {FieldType::kLogical, 1, "maybe", "'maybe' is not a valid boolean value"},
      {FieldType::kDate, 4, "2023-02-29", "'2023-02-29' is not a valid date"},
      {FieldType::kTime, 4, "24:00", "'24:00' is not a valid time"},
      {FieldType::kTimestamp, 8, "2020-01-01 x", "'2020-01-01 x' is not a valid date and time"},
      {FieldType::kBytes, 2, "abc", "'abc' is not a valid value for field 'Idx'"},
      {FieldType::kMemo, 11, "text", "Field 'Idx' cannot be modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, pdx::type_letter(c.type)) + " '" + c.in + "'");
    auto ds = EditingTable(c.type, c.size);
    EXPECT_EQ(ErrorOf([&] { ds->Fields(0)->SetText(c.in); }), c.error);
    // The record must not even be marked as changed, or a later move would store it.
    EXPECT_FALSE(ds->Modified());
  }
}

// Storing the lowest value of an integer type would read back as null, so the assignment raises an
// error instead of silently losing the number.
TEST(Fields, BlankMarkerValuesAreRefusedNotStoredAsBlank) {
  auto small = EditingTable(FieldType::kShort, 2);
  EXPECT_EQ(ErrorOf([&] { small->Fields(0)->SetAsInteger(-32768); }),
            "-32768 cannot be stored in field 'Idx': it is the stored form of a blank value");
  auto large = EditingTable(FieldType::kLong, 4);
  // For kLong the test asks only for some error, not for its wording.
  EXPECT_NE(ErrorOf([&] { large->Fields(0)->SetAsInteger(INT32_MIN); }), "");
  EXPECT_TRUE(large->Fields(0)->IsNull());
}

TEST(Fields, TextFollowsTheTableCodePage) {
  auto gbk = EditingTable(FieldType::kAlpha, 5, 936);
  TField* f = gbk->Fields(0);
  // Each character takes two bytes in this code page. The field holds five, so two characters fit
  // in four bytes, and the fifth byte stays unused instead of holding half a character.
  f->SetAsString("物品名");  // 6 bytes in code page 936: cut whole characters only
  gbk->Post();
  EXPECT_EQ(f->AsString(), "物品");
  // In UTF-8 the same character would begin with 0xE7, so this byte tells the two encodings apart.
  EXPECT_EQ(gbk->records[0].data[0], 0xCE);  // stored as code page 936, not UTF-8

  auto latin = EditingTable(FieldType::kAlpha, 10, 1252);
  // One character that does not fit the code page refuses the whole text: the "a" in front of it
  // is not stored either.
  EXPECT_EQ(
      ErrorOf([&] { latin->Fields(0)->SetAsString("a物"); }),
      "'a物' cannot be stored in field 'Idx': code page 1252 cannot hold one of its characters");
  EXPECT_FALSE(latin->Modified());
}

TEST(Fields, DisplayFormsAndDefaults) {
  TMemDataSet ds(MakeDescs({{"Price", FieldType::kCurrency, 8},
                            {"Memo", FieldType::kMemo, 11},
                            {"Name", FieldType::kAlpha, 12},
                            {"Qty", FieldType::kShort, 2}}));
  // Price is the first field, so its value goes at the start of the data. The other three are left
  // as they are and serve as blanks below.
  ds.AddRecord([](pdx::Record& r) { pdx::codec::encode_double(3.5, r.data.data()); });
  ds.Open();
  // DisplayText is the form for showing, with two decimals for currency, while Text is the form
  // for editing and has no padding.
  EXPECT_EQ(ds.Fields(0)->DisplayText(), "3.50");
  EXPECT_EQ(ds.Fields(0)->Text(), "3.5");
  // The capitals tell whether there is content: a blank memo shows "(Memo)" and, once it holds
  // text, "(MEMO)". The content itself is read through AsString.
  EXPECT_EQ(ds.Fields(1)->DisplayText(), "(Memo)");
  EXPECT_EQ(ds.Fields(1)->DataType(), ftMemo);
  EXPECT_EQ(ds.Fields(2)->Size(), 12);
  EXPECT_EQ(ds.Fields(2)->DisplayWidth(), 12);
  EXPECT_EQ(ds.Fields(2)->DisplayLabel(), "Name");
  EXPECT_EQ(ds.Fields(3)->Alignment(), taRightJustify);
  EXPECT_TRUE(ds.Fields(3)->IsNull());
  // A blank number shows as empty text, not as 0.
  EXPECT_EQ(ds.Fields(3)->DisplayText(), "");
  ds.Edit();
  ds.Fields(1)->SetAsString("note");
  EXPECT_EQ(ds.Fields(1)->DisplayText(), "(MEMO)");
  EXPECT_EQ(ds.Fields(1)->AsString(), "note");
}

}  // namespace
