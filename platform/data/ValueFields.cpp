// Text, integer, floating-point, BCD and logical fields.
#include <cmath>
#include <cstring>

#include "DataSet.h"
#include "FieldConvert.h"
#include "Fields.h"
#include "pdx/codec.h"

using namespace fieldconv;

namespace {

// Converts between the stored bytes of a record's fields and text, numbers and booleans. Getters
// start from Data(), where a null pointer means no value, and give an empty string, zero or false
// for a blank. Setters check the value first, then call BeginWrite, encode into the buffer it
// returns and end with Changed, so a refused value throws before the record is touched. Many
// setters only convert and hand on to the one that encodes for their type. Integers, floats, BCD
// numbers and logicals treat blank text as a call to Clear.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

[[noreturn]] void InvalidValue(const std::string& text, const char* what) {
  throw EDatabaseError(Quote(text) + " is not a valid " + what);
}

// The value is the blank marker of the stored form and cannot be stored.
[[noreturn]] void BlankMarker(long long value, const std::string& field) {
  throw EDatabaseError(std::to_string(value) + " cannot be stored in field '" + field +
                       "': it is the stored form of a blank value");
}

}  // namespace

// --- TStringField

TStringField::TStringField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TField(dataSet, index, desc, ftString) {
  SetDisplayWidth(desc.size);
}

std::string TStringField::AsString() const {
  const uint8_t* p = Data();
  if (p == nullptr) return std::string();
  return ToUtf8(pdx::codec::decode_alpha(p, desc_.size));
}

void TStringField::SetAsString(const std::string& value) {
  // Longer text is cut to the field size, but never inside a character.
  std::string text = value;
  std::string bytes = FromUtf8(text);
  // The size limit counts stored bytes, not UTF-8 ones, so the text is converted again after each
  // character dropped. With a size of 3, "abcd" loses one character and "abc" is stored.
  while (bytes.size() > desc_.size) {
    PopUtf8Char(&text);
    bytes = FromUtf8(text);
  }
  uint8_t* p = BeginWrite();
  pdx::codec::encode_alpha(bytes, p, desc_.size);
  Changed();
}

int32_t TStringField::AsInteger() const {
  const std::string s = AsString();
  long long v = 0;
  if (s.empty()) return 0;
  // The text is parsed into a wider type so that a number such as 3000000000 is recognised and
  // then refused, not wrapped round.
  if (!ParseInteger(s, &v) || v < INT32_MIN || v > INT32_MAX) InvalidValue(s, "integer value");
  return static_cast<int32_t>(v);
}

void TStringField::SetAsInteger(int32_t value) { SetAsString(std::to_string(value)); }

double TStringField::AsFloat() const {
  const std::string s = AsString();
  double v = 0;
  if (s.empty()) return 0;
  if (!ParseFloat(s, &v)) InvalidValue(s, "floating point value");
  return v;
}

void TStringField::SetAsFloat(double value) { SetAsString(FormatFloat(value)); }

bool TStringField::AsBoolean() const {
  const std::string s = AsString();
  if (s.empty()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  // Only the first letter counts, in either case: "yes" and "T" are true, "1" is false.
  return c == 'T' || c == 'Y';
}

// In a field of size 1 the text is cut to "T" or "F", which AsBoolean still reads correctly.
void TStringField::SetAsBoolean(bool value) { SetAsString(value ? "True" : "False"); }

// --- Integer fields

TNumericIntField::TNumericIntField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc,
                                   TFieldType type)
    : TField(dataSet, index, desc, type) {
  SetAlignment(taRightJustify);
}

int32_t TNumericIntField::AsInteger() const {
  const uint8_t* p = Data();
  if (p == nullptr) return 0;
  // Two-byte and four-byte fields share this getter, so the descriptor picks the decoder. A
  // decoder returning false gives 0, which is why AsString asks IsNull to tell a blank from a real
  // zero.
  if (desc_.type == pdx::FieldType::kShort) {
    int16_t v = 0;
    return pdx::codec::decode_short(p, &v) ? v : 0;
  }
  int32_t v = 0;
  return pdx::codec::decode_long(p, &v) ? v : 0;
}

std::string TNumericIntField::AsString() const {
  return IsNull() ? std::string() : std::to_string(AsInteger());
}

void TNumericIntField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  long long v = 0;
  if (!ParseInteger(value, &v)) InvalidValue(value, "integer value");
  if (v < INT32_MIN || v > INT32_MAX) {
    // The value does not fit SetAsInteger's parameter. SetAsFloat is certain to throw here, and
    // its message names the field and the range: 3000000000 ends this way.
    SetAsFloat(static_cast<double>(v));  // the field's own range error
    return;
  }
  SetAsInteger(static_cast<int32_t>(v));
}

double TNumericIntField::AsFloat() const { return AsInteger(); }

void TNumericIntField::SetAsFloat(double value) {
  // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  const double r = std::round(value);
  // Tested before the cast, since converting an out-of-range double to an integer is undefined.
  // Only the 32-bit limits are checked here; 40000 for a smallint field passes and is refused by
  // SetAsInteger.
  if (r < static_cast<double>(INT32_MIN) || r > static_cast<double>(INT32_MAX)) {
    const bool small = desc_.type == pdx::FieldType::kShort;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%.15g is not a valid value for field '%s'. The allowed range is %.15g to %.15g",
                  value, FieldName().c_str(), small ? -32768.0 : -2147483648.0,
                  small ? 32767.0 : 2147483647.0);
    throw EDatabaseError(buf);
  }
  SetAsInteger(static_cast<int32_t>(r));
}

bool TNumericIntField::AsBoolean() const { return AsInteger() != 0; }
void TNumericIntField::SetAsBoolean(bool value) { SetAsInteger(value ? 1 : 0); }

TSmallintField::TSmallintField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TNumericIntField(dataSet, index, desc, ftSmallint) {
  // Wide enough for five digits and a sign, as in "-32767".
  SetDisplayWidth(6);
}

void TSmallintField::SetAsInteger(int32_t value) {
  if (value < -32768 || value > 32767) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "%.15g is not a valid value for field '%s'. The allowed range is %.15g to %.15g",
                  static_cast<double>(value), FieldName().c_str(), -32768.0, 32767.0);
    throw EDatabaseError(buf);
  }
  // This number passes the range test, but stored it would read back as blank, so it gets an error
  // of its own.
  if (value == -32768) BlankMarker(value, FieldName());
  uint8_t* p = BeginWrite();
  pdx::codec::encode_short(static_cast<int16_t>(value), p);
  Changed();
}

TIntegerField::TIntegerField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TIntegerField(dataSet, index, desc, ftInteger) {}

TIntegerField::TIntegerField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc,
                             TFieldType type)
    : TNumericIntField(dataSet, index, desc, type) {
  // Ten digits and a sign, as in "-2147483647".
  SetDisplayWidth(11);
}

void TIntegerField::SetAsInteger(int32_t value) {
  // Every other int32_t value can be stored, so this is the only check needed.
  if (value == INT32_MIN) BlankMarker(value, FieldName());
  uint8_t* p = BeginWrite();
  pdx::codec::encode_long(value, p);
  Changed();
}

// Differs from an integer field only in its type; storage and checks are inherited.
TAutoIncField::TAutoIncField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TIntegerField(dataSet, index, desc, ftAutoInc) {}

// --- Floating-point fields

TFloatField::TFloatField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TFloatField(dataSet, index, desc, ftFloat) {}

TFloatField::TFloatField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type)
    : TField(dataSet, index, desc, type) {
  SetAlignment(taRightJustify);
  SetDisplayWidth(10);
}

double TFloatField::AsFloat() const {
  const uint8_t* p = Data();
  double v = 0;
  // A missing value and a stored blank both read as 0; use IsNull to tell them from a true zero.
  if (p == nullptr || !pdx::codec::decode_double(p, &v)) return 0;
  return v;
}

void TFloatField::SetAsFloat(double value) {
  // Infinity and NaN are refused here, which also covers text that reaches this setter through
  // SetAsString.
  if (!std::isfinite(value)) InvalidValue(FormatFloat(value), "floating point value");
  uint8_t* p = BeginWrite();
  pdx::codec::encode_double(value == 0 ? 0.0 : value, p);  // no negative zero
  Changed();
}

std::string TFloatField::AsString() const {
  return IsNull() ? std::string() : FormatFloat(AsFloat());
}

void TFloatField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  double v = 0;
  if (!ParseFloat(value, &v)) InvalidValue(value, "floating point value");
  SetAsFloat(v);
}

int32_t TFloatField::AsInteger() const {
  // Rounds to the nearest integer instead of cutting off: 2.5 gives 3. The range is tested on the
  // rounded value, just before the cast.
  const double r = std::round(AsFloat());
  if (r < static_cast<double>(INT32_MIN) || r > static_cast<double>(INT32_MAX))
    InvalidValue(FormatFloat(r), "integer value");
  return static_cast<int32_t>(r);
}

void TFloatField::SetAsInteger(int32_t value) { SetAsFloat(value); }

std::string TFloatField::DisplayText() const { return AsString(); }

TCurrencyField::TCurrencyField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TFloatField(dataSet, index, desc, ftCurrency) {}

// Two decimals for display only; AsString still gives the stored value. 1234.5 shows as "1234.50",
// and a blank shows as nothing, not "0.00".
std::string TCurrencyField::DisplayText() const {
  if (IsNull()) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", AsFloat());
  return buf;
}

// --- BCD: byte 0 holds the sign (bit 7 set: positive) and the number of
// decimal places; then 32 digits, one per nibble, complemented when negative.

namespace {

constexpr int kBcdDigits = 32;

// Rebuilds all 32 digits, then places the point by counting decimals from the right. With 0xC2 in
// byte 0 and digits ending in 12345, bit 7 says positive and the low six bits say 2 decimals, so
// the result is "123.45".
std::string DecodeBcd(const uint8_t* p) {
  const bool negative = (p[0] & 0x80) == 0;
  // The six bits can hold up to 63, but there are only 32 digits; without the limit the substr
  // positions below would go negative.
  const int decimals = std::min(p[0] & 0x3F, kBcdDigits);
  std::string digits;
  for (int i = 0; i < kBcdDigits; ++i) {
    uint8_t byte = p[1 + i / 2];
    if (negative) byte = static_cast<uint8_t>(~byte);
    int d = (i % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
    // A nibble can hold 10 to 15, so it is capped at 9 to keep the text numeric.
    digits += static_cast<char>('0' + std::min(d, 9));
  }
  std::string whole = digits.substr(0, kBcdDigits - decimals);
  std::string frac = digits.substr(kBcdDigits - decimals);
  // If all digits are zero, the search returns npos and min turns that into the full length, so
  // the string is emptied and the next line puts back one "0".
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  if (whole.empty()) whole.assign(1, '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string text = whole;
  if (!frac.empty()) text += "." + frac;
  if (negative && text != "0") text.insert(text.begin(), '-');
  return text;
}

// False when the text is no decimal number or its whole part does not fit.
bool EncodeBcd(const std::string& input, int decimals, uint8_t* p) {
  // Works on the digits as text, so no precision is lost to a double. "-1.255" with 2 decimals
  // rounds to the digits 126; byte 0 becomes 0x42, and the last digit byte 0x26 is stored
  // complemented as 0xD9.
  std::string t = Trim(input);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.erase(0, 1);
  }
  const size_t dot = t.find('.');
  std::string whole = t.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : t.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  for (char c : whole + frac)
    if (c < '0' || c > '9') return false;
  // Round half away from zero to the field's decimal places.
  const bool roundUp = frac.size() > static_cast<size_t>(decimals) && frac[decimals] >= '5';
  frac.resize(decimals, '0');
  std::string digits = whole + frac;
  if (roundUp) {
    // Carries through trailing nines. "9.99" with 1 decimal starts as "99", turns into "00" and
    // gains a leading 1, giving "100", which is 10.0.
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0)
      ++digits[i];
    else
      digits.insert(digits.begin(), '1');
  }
  // Leading zeros go first, so that they do not count against the 32 digits. The decimals do
  // count: a field with 2 decimals has room for 30 whole digits.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.size() > static_cast<size_t>(kBcdDigits)) return false;
  // No digits are left when the value is zero or rounds to it, as "-0.001" does with 2 decimals;
  // it is then stored as plain zero.
  if (digits.empty()) negative = false;
  digits.insert(0, kBcdDigits - digits.size(), '0');
  // Bit 6 is set for both signs, so byte 0 of an encoded number is never 0, the value AsString
  // takes for a blank. The caller's limit of 32 decimals keeps the count clear of the two top
  // bits.
  p[0] = static_cast<uint8_t>((negative ? 0x40 : 0xC0) | decimals);
  for (int i = 0; i < kBcdDigits / 2; ++i) {
    uint8_t byte = static_cast<uint8_t>(((digits[2 * i] - '0') << 4) | (digits[2 * i + 1] - '0'));
    p[1 + i] = negative ? static_cast<uint8_t>(~byte) : byte;
  }
  return true;
}

}  // namespace

TBCDField::TBCDField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TField(dataSet, index, desc, ftBCD) {
  SetAlignment(taRightJustify);
  // Room for all 32 digits, a sign and a decimal point.
  SetDisplayWidth(kBcdDigits + 2);
}

std::string TBCDField::AsString() const {
  const uint8_t* p = Data();
  if (p == nullptr || p[0] == 0) return std::string();
  return DecodeBcd(p);
}

void TBCDField::SetAsString(const std::string& value) {
  if (Trim(value).empty()) {
    Clear();
    return;
  }
  // Encoded into a local buffer first, so that text EncodeBcd refuses throws before BeginWrite is
  // called.
  uint8_t encoded[pdx::codec::kBcdSize] = {};
  const int decimals = std::min<int>(desc_.decimals, kBcdDigits);
  if (!EncodeBcd(value, decimals, encoded)) InvalidValue(value, "BCD value");
  uint8_t* p = BeginWrite();
  std::memcpy(p, encoded, sizeof encoded);
  Changed();
}

// Goes through the text form. A double holds about 15 to 17 significant digits, so longer numbers
// lose their last ones; AsString keeps them all.
double TBCDField::AsFloat() const {
  const std::string s = AsString();
  return s.empty() ? 0 : std::strtod(s.c_str(), nullptr);
}

void TBCDField::SetAsFloat(double value) {
  if (!std::isfinite(value)) InvalidValue(FormatFloat(value), "BCD value");
  // The largest double has 309 whole digits; with a sign, a point, 32 decimals and the final zero
  // byte it still fits. EncodeBcd then refuses anything over 32 digits.
  char buf[400];
  // Rounding happens here, on the binary value. 1.005 as a double lies just below that number and
  // is stored as 1.00 with 2 decimals, while the text "1.005" is stored as 1.01.
  std::snprintf(buf, sizeof buf, "%.*f", std::min<int>(desc_.decimals, kBcdDigits), value);
  SetAsString(buf);
}

int32_t TBCDField::AsInteger() const {
  // Rounds like the float fields, so 2.5 gives 3, and a result beyond 32 bits raises an error.
  const double r = std::round(AsFloat());
  if (r < static_cast<double>(INT32_MIN) || r > static_cast<double>(INT32_MAX))
    InvalidValue(FormatFloat(r), "integer value");
  return static_cast<int32_t>(r);
}

void TBCDField::SetAsInteger(int32_t value) { SetAsString(std::to_string(value)); }

// --- TBooleanField

TBooleanField::TBooleanField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TField(dataSet, index, desc, ftBoolean) {
  SetDisplayWidth(5);
}

bool TBooleanField::AsBoolean() const {
  const uint8_t* p = Data();
  bool v = false;
  // A blank reads as false here; AsString gives it as empty text, so the two can be told apart
  // there.
  return p != nullptr && pdx::codec::decode_logical(p, &v) && v;
}

void TBooleanField::SetAsBoolean(bool value) {
  uint8_t* p = BeginWrite();
  pdx::codec::encode_logical(value, p);
  Changed();
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return std::string();
  return AsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& value) {
  std::string t = Trim(value);
  if (t.empty()) {
    Clear();
    return;
  }
  // Upper case makes "yes" and "Yes" match. Unlike a text field's AsBoolean, the whole word must
  // match one of those listed, so "Yep" or "1" is an error.
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t == "TRUE" || t == "T" || t == "YES" || t == "Y")
    SetAsBoolean(true);
  else if (t == "FALSE" || t == "F" || t == "NO" || t == "N")
    SetAsBoolean(false);
  else
    InvalidValue(value, "boolean value");
}
