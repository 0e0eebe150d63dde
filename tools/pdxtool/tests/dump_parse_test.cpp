// The dump reader: value forms back to record bytes (checked by formatting
// them again with the dump writer's own functions) and strict line errors.
#include "dump_parse.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pdx/codec.h"

namespace {

using pdx::FieldType;

// Builds a one-field description for the case tables below. The name is a fixed filler, and
// decimals is passed only for the BCD cases, so it stays 0 for the others.
pdx::FieldDesc field(FieldType t, uint16_t size, uint8_t decimals = 0) {
  pdx::FieldDesc f;
  f.name = "F";
  f.type = t;
  f.size = size;
  f.decimals = decimals;
  return f;
}

// Formats the encoded field back the way the dump writer does.
std::string format_back(const pdx::FieldDesc& f, const pdx::Record& r) {
  namespace c = pdx::codec;
  // The field under test is the whole record, so reading starts at its first byte. The locals
  // below are shared by the cases, and each is read only when its decoder reports a value. A false
  // result means blank, written as \N.
  const uint8_t* p = r.data.data();
  int16_t s;
  int32_t l;
  double d;
  bool b;
  switch (f.type) {
    case FieldType::kAlpha: return pdxdump::escape(c::decode_alpha(p, f.size));
    case FieldType::kShort: return c::decode_short(p, &s) ? std::to_string(s) : "\\N";
    case FieldType::kLong: return c::decode_long(p, &l) ? std::to_string(l) : "\\N";
    // Dates and times are stored as the same 32-bit integer as a long, so all three share one
    // decoder and differ only in how the number is printed.
    case FieldType::kDate: return c::decode_long(p, &l) ? pdxdump::format_date(l) : "\\N";
    case FieldType::kTime: return c::decode_long(p, &l) ? pdxdump::format_time(l) : "\\N";
    case FieldType::kNumber: return c::decode_double(p, &d) ? pdxdump::format_double(d) : "\\N";
    case FieldType::kTimestamp: return c::decode_double(p, &d) ? pdxdump::format_timestamp(d) : "\\N";
    case FieldType::kLogical: return c::decode_logical(p, &b) ? (b ? "1" : "0") : "\\N";
    case FieldType::kBcd: return pdxdump::format_bcd(p, f.decimals).value_or("\\N");
    // No expected text is "?", so a case added with a type that has no branch here fails at the
    // comparison instead of passing unnoticed.
    default: return "?";
  }
}

TEST(DumpParse, ValuesReadBackToTheirDumpForm) {
  // The texts are in dump form, so a doubled backslash in the source is one backslash in the dump.
  // The first alpha case decodes to five bytes: C3, FB, a tab, a backslash and an x. The short
  // case stops at -32767 because -32768 is how a blank is stored.
  const struct {
    pdx::FieldDesc f;
    const char* text;
  } cases[] = {
      {field(FieldType::kAlpha, 10), "\\xc3\\xfb\\t\\\\x"},
      {field(FieldType::kShort, 2), "-32767"},
      {field(FieldType::kShort, 2), "0"},
      {field(FieldType::kLong, 4), "2147483647"},
      {field(FieldType::kDate, 4), "0001-01-01"},
      {field(FieldType::kDate, 4), "2000-02-29"},
      {field(FieldType::kTime, 4), "00:00:00.000"},
      {field(FieldType::kTime, 4), "23:59:59.999"},
      {field(FieldType::kNumber, 8), "1.34"},
      {field(FieldType::kNumber, 8), "-40"},
      {field(FieldType::kNumber, 8), "1e+300"},
      {field(FieldType::kNumber, 8), "0"},
      {field(FieldType::kTimestamp, 8), "1996-05-04T12:34:56.789"},
      {field(FieldType::kLogical, 1), "0"},
      {field(FieldType::kBcd, 17, 4), "-12.3400"},
      {field(FieldType::kBcd, 17, 2), "0.50"},
      {field(FieldType::kBcd, 17, 0), "12"},
      {field(FieldType::kBcd, 17, 2), "-0.00"},
      {field(FieldType::kBcd, 17, 32), "0.12345678901234567890123456789abc"},  // stored nibbles above 9
      {field(FieldType::kShort, 2), "\\N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pdx::Record r;
    // Filling with 0xEE rather than zeros makes any byte that encode_value fails to write show up
    // in the text read back, where a zero could pass for padding.
    r.data.assign(c.f.size, 0xEE);
    ASSERT_TRUE(pdxdump::encode_value(c.f, 0, c.text, &r).ok());
    EXPECT_EQ(format_back(c.f, r), c.text);
  }
}

TEST(DumpParse, MalformedValuesAreRefused) {
  // Several cases sit just past a limit. 2001 is no leap year, "1.5" has one decimal where the
  // field has two, and 123 with 30 decimals needs 33 digits, one more than the 32-digit value
  // accepted above. "a\x00" decodes to two bytes and would fit in three, so it is the NUL that is
  // refused, not the length.
  const struct {
    pdx::FieldDesc f;
    const char* text;
  } cases[] = {
      {field(FieldType::kShort, 2), "32768"},
      {field(FieldType::kShort, 2), "-32768"},  // the blank value
      {field(FieldType::kShort, 2), "1.0"},
      {field(FieldType::kLong, 4), ""},
      {field(FieldType::kDate, 4), "2001-02-29"},
      {field(FieldType::kDate, 4), "2001-2-3"},
      {field(FieldType::kTime, 4), "1:02:03.000"},
      {field(FieldType::kTime, 4), "10:60:00.000"},
      {field(FieldType::kNumber, 8), "1,5"},
      {field(FieldType::kLogical, 1), "2"},
      {field(FieldType::kBcd, 17, 2), "1.5"},
      {field(FieldType::kBcd, 17, 30), "123.000000000000000000000000000000"},
      {field(FieldType::kAlpha, 3), "abcd"},
      {field(FieldType::kAlpha, 3), "a\\x00"},
      {field(FieldType::kAlpha, 3), "a\\q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pdx::Record r;
    r.data.assign(c.f.size, 0);
    EXPECT_EQ(pdxdump::encode_value(c.f, 0, c.text, &r).code(), pdx::err::kBadValue);
  }
  pdx::Record r;
  r.data.assign(20, 0);
  // A digest only stands for a blob's contents, so the bytes cannot be rebuilt from it. The error
  // has to point the user to the dump option that writes them in full.
  auto st = pdxdump::encode_value(field(FieldType::kGraphic, 20), 0, "#12:0123456789abcdef", &r);
  EXPECT_EQ(st.code(), pdx::err::kBadValue);
  EXPECT_NE(st.message().find("--blobs=full"), std::string::npos);
  // The same text is accepted for a memo and stored as it stands: "#12:" and 16 hex digits make
  // the 20 bytes checked next.
  ASSERT_TRUE(pdxdump::encode_value(field(FieldType::kMemo, 20), 0, "#12:0123456789abcdef", &r).ok());
  EXPECT_EQ(r.new_blobs[0].size(), 20u);  // a memo's text may look like a digest
}

const char* kHead =
    "#dump\t1\n"
    "#table\tversion=70\tkeyed=0\trecords=2\tfields=2\tcodepage=936\tblocksize=2048\tfuture=x\n"
    "#field\t1\tName\tA\t10\n"
    "#field\t2\tAmount\t#\t17\t2\n"
    "#data\n";

TEST(DumpParse, ReadsHeaderAndRows) {
  std::istringstream in(std::string(kHead) + "a\t1.00\n\\N\t\\N\n#end\t2\n");
  pdxdump::DumpReader r(in);
  pdxdump::ParsedHeader h;
  ASSERT_TRUE(r.read_header(&h).ok());
  EXPECT_EQ(h.version, 70);
  EXPECT_EQ(h.code_page, 936);
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(h.fields[1].decimals, 2);
  std::vector<std::string_view> v;
  bool more = false;
  int rows = 0;
  while (r.next_row(&v, &more).ok() && more) ++rows;
  // The loop also stops on a failed status, so the count alone would not show that #end was
  // reached. For that, more must also have gone back to false after the second row.
  EXPECT_EQ(rows, 2);
  EXPECT_FALSE(more);
}

TEST(DumpParse, ReadsIndexLines) {
  // Field numbers count from 1 in the dump and from 0 in ParsedHeader, and a minus sign means
  // descending: "-2" then "3" becomes fields {1, 2} with descending {true, false}. A lone "-"
  // stands for an empty name or no options, and the escaped tab keeps the name in one column.
  std::istringstream in(
      "#dump\t1\n#table\tversion=70\tkeyed=1\n#field\t1\tId\tI\t4\n#field\t2\tName\tA\t10\n"
      "#field\t3\tQty\tS\t2\n#index\t-\t-\t3\n#index\tBy\\tName\tunique,nocase\t-2\t3\n#data\n#end\t0\n");
  pdxdump::DumpReader r(in);
  pdxdump::ParsedHeader h;
  ASSERT_TRUE(r.read_header(&h).ok());
  ASSERT_EQ(h.indexes.size(), 2u);
  EXPECT_EQ(h.indexes[0].name, "");
  EXPECT_EQ(h.indexes[0].fields, std::vector<int>{2});
  EXPECT_EQ(h.indexes[0].descending, std::vector<bool>{false});
  EXPECT_FALSE(h.indexes[0].unique || h.indexes[0].case_insensitive);
  EXPECT_EQ(h.indexes[1].name, "By\tName");
  EXPECT_EQ(h.indexes[1].fields, (std::vector<int>{1, 2}));
  EXPECT_EQ(h.indexes[1].descending, (std::vector<bool>{true, false}));
  EXPECT_TRUE(h.indexes[1].unique && h.indexes[1].case_insensitive);
}

TEST(DumpParse, MalformedLinesNameTheirNumber) {
  // A count mismatch is reported where it becomes known: fields=3 with one #field at the #data
  // line, a wrong row total at #end. Input that stops without #end is reported at the last line
  // read. The raw bytes C3 A9 fit the field but are refused, since such bytes must be escaped.
  const struct {
    std::string text;
    const char* line;
  } cases[] = {
      {"#dump\t2\n", "line 1:"},
      {"#dump\t1\n#table\tversion=60\n", "line 2:"},
      {"#dump\t1\n#table\tkeyed\n", "line 2:"},
      {"#dump\t1\n#table\tversion=70\n#field\t2\tA\tA\t1\n", "line 3:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tQ\t1\n", "line 3:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\t#\t17\n", "line 3:"},
      {"#dump\t1\n#table\tfields=3\n#field\t1\tA\tA\t1\n#data\n", "line 4:"},
      {std::string(kHead) + "a\n", "line 6:"},
      {std::string(kHead) + "a\t1.00\n#end\t2\n", "line 7:"},
      {std::string(kHead) + "a\t1.00\n", "line 6:"},  // ends without #end
      {std::string(kHead) + "a\t1.00\nb\t2.00\n#end\t2\nmore\n", "line 9:"},
      {std::string(kHead) + "\xc3\xa9\t1.00\n", "line 6:"},
      // #index lines: fields that exist, known options, after the #field lines.
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tA\t1\n#index\tN\t-\t2\n", "line 4:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tA\t1\n#index\tN\t-\t0\n", "line 4:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tA\t1\n#index\tN\tfast\t1\n", "line 4:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tA\t1\n#index\tN\t-\n", "line 4:"},
      {"#dump\t1\n#table\tversion=70\n#field\t1\tA\tA\t1\n#index\tN\t-\t1\n#field\t2\tB\tA\t1\n",
       "line 5:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    pdxdump::DumpReader r(in);
    pdxdump::ParsedHeader h;
    pdx::Status st = r.read_header(&h);
    std::vector<std::string_view> v;
    // Starts true so that rows are read once the header is accepted. If the header fails, the loop
    // is skipped and its status is the one checked.
    bool more = true;
    while (st.ok() && more) st = r.next_row(&v, &more);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind(c.line, 0), 0u) << st.message();
  }
}

}  // namespace
