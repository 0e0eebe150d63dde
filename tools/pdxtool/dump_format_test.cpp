/*
 * Pins the exact text that dumps and CSV exports are made of, by comparing the formatters' results
 * with literal strings. Escaping is also run backwards through unescape, so both directions must
 * agree. The date, time and BCD tables mix ordinary values with damaged ones. BCD input is built
 * by a local helper that packs digits independently of the formatter.
 */
#include "dump_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace pdxdump {
namespace {

TEST(DumpEscape, EveryByteClass) {
  // The case with an embedded zero byte passes its length, 4, because std::string would otherwise
  // stop at that first byte.
  struct Case {
    std::string in, dump, utf8;
  } cases[] = {
      {"plain text 123", "plain text 123", "plain text 123"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"\t\n\r", "\\t\\n\\r", "\\t\\n\\r"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", "\\x00\\x01\\x1f\\x7f"},
      {"\xc4\xe3\xba\xc3", "\\xc4\\xe3\\xba\\xc3", "\xc4\xe3\xba\xc3"},
      {"\\N", "\\\\N", "\\\\N"},  // data never prints as the blank marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape(c.in), c.dump) << c.dump;
    // The two forms differ only for bytes from 0x80 up: escape writes them as \xNN, escape_utf8
    // passes them through.
    EXPECT_EQ(escape_utf8(c.in), c.utf8) << c.dump;
    EXPECT_EQ(unescape(c.dump), c.in) << c.dump;
  }
}

TEST(DumpEscape, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string e = escape(all);
  // Printable ASCII only: a raw tab or newline in a value would split its dump line, and the
  // reader refuses bytes from 0x7F up.
  for (unsigned char c : e) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
  EXPECT_EQ(unescape(e), all);
}

TEST(DumpEscape, MalformedEscapesAreRejected) {
  // In order: a lone backslash, an unknown letter, \x with no digit, with one digit, with a
  // non-hex digit, and a backslash ending the text.
  for (const char* bad : {"\\", "a\\q", "\\x", "\\x4", "\\xg0", "end\\"})
    EXPECT_EQ(unescape(bad), std::nullopt) << bad;
}

TEST(DumpValues, NumbersDatesTimes) {
  EXPECT_EQ(format_double(1.34), "1.34");
  EXPECT_EQ(format_double(-40), "-40");
  EXPECT_EQ(format_double(1e300), "1e+300");
  // This sum is not the double nearest to 0.3, so it needs all 17 significant digits, while 1.34
  // above must stay short.
  EXPECT_EQ(format_double(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(format_double(0), "0");

  // Day 1 is 0001-01-01. The 99 years before year 100 hold 99 * 365 + 24 leap days = 36159 days,
  // so 0100-01-01 is day 36160.
  struct {
    int32_t day;
    const char* text;
  } dates[] = {{1, "0001-01-01"},      {36160, "0100-01-01"}, {728783, "1996-05-04"},
               {730120, "2000-01-01"}, {730179, "2000-02-29"}, {3652059, "9999-12-31"},
               // Damaged values: years outside 1-9999 keep four places, sign included.
               {0, "0000-12-31"},      {-1000, "-002-04-06"}, {4000000, "10952-08-17"}};
  for (const auto& d : dates) EXPECT_EQ(format_date(d.day), d.text);

  EXPECT_EQ(format_time(0), "00:00:00.000");
  EXPECT_EQ(format_time(45296789), "12:34:56.789");
  EXPECT_EQ(format_time(86399999), "23:59:59.999");
  // Damaged times print signed, with as many hour digits as they need.
  EXPECT_EQ(format_time(-1), "-00:00:00.001");
  EXPECT_EQ(format_time(360000000), "100:00:00.000");
  // The magnitude 2147483648 does not fit an int32_t, so negating the value without widening it
  // first would break this case.
  EXPECT_EQ(format_time(INT32_MIN), "-596:31:23.648");

  // A timestamp is the day number times 86400000, plus the milliseconds of the day.
  EXPECT_EQ(format_timestamp(730120.0 * 86400000 + 45296789), "2000-01-01T12:34:56.789");
  EXPECT_EQ(format_timestamp(730120.0 * 86400000), "2000-01-01T00:00:00.000");
}

// Stores a decimal digit string (integer and fraction digits already split)
// the way a table holds a BCD value.
std::array<uint8_t, 17> bcd(bool negative, int decimals, std::string int_digits,
                            std::string frac_digits) {
  // Zeros fill the integer part on the left and the fraction on the right. With 4 decimals, "12"
  // and "34" become 26 zeros, then 1234, then 00. The digits must fit, as the padding counts are
  // unsigned.
  std::string digits(32 - decimals - int_digits.size(), '0');
  digits += int_digits + frac_digits + std::string(decimals - frac_digits.size(), '0');
  std::array<uint8_t, 17> b{};
  // The low bits carry the decimals: with 4 of them the byte is 0xC4, or 0x44 for a negative
  // value.
  b[0] = static_cast<uint8_t>((negative ? 0x40 : 0xC0) | decimals);
  for (int i = 0; i < 32; ++i) {
    int v = digits[i] <= '9' ? digits[i] - '0' : digits[i] - 'a' + 10;
    // Negative values store each digit as its complement to 15, so 1 becomes 14 and the padding
    // zeros become 15.
    if (negative) v = 15 - v;
    b[1 + i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return b;
}

TEST(DumpValues, BcdFixedPoint) {
  struct {
    std::array<uint8_t, 17> stored;
    int decimals;
    const char* text;
  } cases[] = {
      {bcd(false, 4, "12", "34"), 4, "12.3400"},
      {bcd(true, 4, "12", "34"), 4, "-12.3400"},
      {bcd(false, 6, "", "5"), 6, "0.500000"},
      {bcd(false, 0, "12", ""), 0, "12"},
      {bcd(false, 2, "", ""), 2, "0.00"},
      {bcd(false, 0, "99999999999999999999999999999999", ""), 0,
       "99999999999999999999999999999999"},
      {bcd(false, 32, "", "1"), 32, "0.10000000000000000000000000000000"},
      // Nibbles above 9 occur in real tables; they stay visible as hex.
      {bcd(false, 4, "1", "2f"), 4, "1.2f00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bcd(c.stored.data(), c.decimals), c.text) << c.text;
  // Blank is 17 zero bytes. A stored zero differs by its first byte, 0xC2 with 2 decimals, and
  // prints as 0.00 above.
  std::array<uint8_t, 17> blank{};
  EXPECT_EQ(format_bcd(blank.data(), 2), std::nullopt);
}

TEST(DumpValues, BlobDigestIsFnv1a64) {
  // With no input, FNV-1a returns its starting value.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(blob_digest("a"), "#1:af63dc4c8601ec8c");
  EXPECT_EQ(blob_digest(""), "#0:cbf29ce484222325");
}

TEST(Csv, QuotesOnlyWhenNeeded) {
  // A carriage return alone forces quotes; leading and trailing spaces do not.
  struct {
    const char *in, *out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(DumpHeaderLines, LevelThreeHasNoCodePageAndBcdHasDecimals) {
  DumpHeader h;
  h.version = 30;
  h.keyed = true;
  h.records = 2;
  h.block_size = 1024;
  // The tab in the first name must come out as \t, or it would add an item to the #field line.
  h.fields = {{"Name\t1", 'A', 20, -1}, {"Amount", '#', 17, 4}};
  EXPECT_EQ(header_lines(h),
            "#dump\t1\n"
            "#table\tversion=30\tkeyed=1\trecords=2\tfields=2\tcodepage=-\tblocksize=1024\n"
            "#field\t1\tName\\t1\tA\t20\n"
            "#field\t2\tAmount\t#\t17\t4\n"
            "#data\n");
  h.version = 70;
  h.code_page = 936;
  h.fields = {{"\xc3\xfb\xb3\xc6", 'A', 10, -1}};  // "名称" in code page 936
  std::string lines = header_lines(h, 936);
  EXPECT_NE(lines.find("codepage=936"), std::string::npos);
  EXPECT_NE(lines.find("#field\t1\t\xe5\x90\x8d\xe7\xa7\xb0\tA\t10\n"), std::string::npos) << lines;
  // Setting code_page in the header does not decode names; without the second argument they print
  // as escaped bytes.
  EXPECT_NE(header_lines(h).find("#field\t1\t\\xc3\\xfb\\xb3\\xc6\tA"), std::string::npos);
}

}  // namespace
}  // namespace pdxdump
