// Date, time and timestamp fields; raw bytes; BLOb fields.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "DataSet.h"
#include "FieldConvert.h"
#include "Fields.h"
#include "pdx/codec.h"

using namespace fieldconv;

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Day number (0001-01-01 = 1) of TDateTime's day 0, 1899-12-30.
int32_t DateTimeEpoch() { return pdx::codec::days_from_civil(1899, 12, 30); }

// The month must be 1 to 12, since it indexes the table. Century years are leap years only when
// divisible by 400: February has 28 days in 1900 and 29 in 2000.
int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

std::string FormatDay(int32_t day) {
  int y;
  unsigned m, d;
  pdx::codec::civil_from_days(day, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

// Splits milliseconds since midnight: 3723004 gives 1 h, 2 min, 3 s and 4 ms, shown as
// "01:02:03.004". The fraction is left out when it is zero.
std::string FormatMs(int64_t ms) {
  char buf[32];
  const int h = static_cast<int>(ms / 3600000), mi = static_cast<int>(ms / 60000 % 60);
  const int s = static_cast<int>(ms / 1000 % 60), z = static_cast<int>(ms % 1000);
  if (z != 0)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", h, mi, s, z);
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  return buf;
}

// "yyyy-mm-dd" (also with '/' or '.'); years 1..9999.
bool ParseDay(const std::string& text, int32_t* day) {
  int y = 0, m = 0, d = 0, n = 0;
  char s1 = 0, s2 = 0;
  // %n is not counted in sscanf's result, so a full match returns 5. It stores how many characters
  // were read, and comparing that with the text's length rejects anything after the day.
  if (std::sscanf(text.c_str(), "%d%c%d%c%d%n", &y, &s1, &m, &s2, &d, &n) != 5) return false;
  if (static_cast<size_t>(n) != text.size() || s1 != s2 || (s1 != '-' && s1 != '/' && s1 != '.'))
    return false;
  // The month is checked before DaysInMonth runs, because an invalid one would index outside its
  // table.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  *day = pdx::codec::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// "hh:mm", "hh:mm:ss" or "hh:mm:ss.zzz".
bool ParseMs(const std::string& text, int64_t* ms) {
  int h = 0, mi = 0, s = 0, z = 0, n = 0;
  const char* c = text.c_str();
  // Each optional part is scanned from where the previous one ended, and n counts from that point,
  // so pos adds up the lengths. Text left over after the last part fails the final length check.
  // %2d also takes a sign, hence the tests for negative values.
  if (std::sscanf(c, "%2d:%2d%n", &h, &mi, &n) != 2) return false;
  size_t pos = static_cast<size_t>(n);
  if (pos < text.size()) {
    if (std::sscanf(c + pos, ":%2d%n", &s, &n) != 1) return false;
    pos += static_cast<size_t>(n);
    if (pos < text.size()) {
      if (std::sscanf(c + pos, ".%3d%n", &z, &n) != 1) return false;
      pos += static_cast<size_t>(n);
    }
  }
  if (pos != text.size() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || z < 0)
    return false;
  *ms = ((h * 60LL + mi) * 60 + s) * 1000 + z;
  return true;
}

}  // namespace

// --- TDateTimeField and its date-only and time-only kinds

TDateTimeField::TDateTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TDateTimeField(dataSet, index, desc, ftDateTime) {}

TDateTimeField::TDateTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc,
                               TFieldType type)
    : TField(dataSet, index, desc, type) {
  // 19 characters fit "yyyy-mm-dd hh:mm:ss"; 10 fit a date alone.
  SetDisplayWidth(type == ftDateTime ? 19 : 10);
}

TDateField::TDateField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TDateTimeField(dataSet, index, desc, ftDate) {}

TTimeField::TTimeField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TDateTimeField(dataSet, index, desc, ftTime) {}

// A timestamp is stored as milliseconds on the day numbering where 0001-01-01 is 1, so it is
// divided into days and then shifted to the 1899-12-30 base. A time is milliseconds since
// midnight: 43200000 gives 0.5. With no record, or a value that does not decode, the result is 0,
// which is also a valid date or midnight; IsNull tells them apart.
TDateTime TDateTimeField::AsDateTime() const {
  const uint8_t* p = Data();
  if (p == nullptr) return 0;
  if (desc_.type == pdx::FieldType::kTimestamp) {
    double ms = 0;
    if (!pdx::codec::decode_double(p, &ms)) return 0;
    return ms / kMsPerDay - DateTimeEpoch();
  }
  int32_t v = 0;
  if (!pdx::codec::decode_long(p, &v)) return 0;
  if (desc_.type == pdx::FieldType::kTime) return static_cast<double>(v) / kMsPerDay;
  return static_cast<double>(v - DateTimeEpoch());
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  const auto invalid = [&] {
    throw EDatabaseError("'" + FormatFloat(value) + "' is not a valid date and time");
  };
  // The range test comes before the casts to integer, which would be undefined for NaN, infinity
  // or huge values.
  if (!std::isfinite(value) || std::fabs(value) > 1e7) invalid();
  // floor, not truncation, keeps the time part from going negative: -1.25 becomes day -2 plus
  // 0.75, which is 18:00.
  const double day = std::floor(value);
  int64_t ms = std::llround((value - day) * kMsPerDay);
  int64_t dayNo = static_cast<int64_t>(day) + DateTimeEpoch();
  // Rounding to whole milliseconds can reach a full day: a fraction of 0.9999999999 rounds to
  // 86400000, which becomes midnight of the next day.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++dayNo;
  }
  // Years 1 to 9999 only.
  if (desc_.type != pdx::FieldType::kTime && (dayNo < 1 || dayNo > 3652059)) invalid();
  // Reached only with a valid value, so a rejected one leaves the edit buffer as it was. A time
  // field stores only ms and drops the day, which is why it skips the year check.
  uint8_t* p = BeginWrite();
  if (desc_.type == pdx::FieldType::kTimestamp)
    pdx::codec::encode_double(static_cast<double>(dayNo * kMsPerDay + ms), p);
  else if (desc_.type == pdx::FieldType::kTime)
    pdx::codec::encode_long(static_cast<int32_t>(ms), p);
  else
    pdx::codec::encode_long(static_cast<int32_t>(dayNo), p);
  Changed();
}

std::string TDateTimeField::AsString() const {
  const uint8_t* p = Data();
  if (p == nullptr || IsNull()) return std::string();
  if (desc_.type == pdx::FieldType::kTimestamp) {
    double v = 0;
    pdx::codec::decode_double(p, &v);
    // The stored form is a double, so it is rounded to whole milliseconds before being split into
    // day and time. A timestamp at exactly midnight shows its date alone, a form SetAsString
    // accepts back.
    const int64_t total = std::llround(v);
    const int64_t ms = total % kMsPerDay;
    std::string text = FormatDay(static_cast<int32_t>(total / kMsPerDay));
    return ms == 0 ? text : text + " " + FormatMs(ms);
  }
  int32_t v = 0;
  pdx::codec::decode_long(p, &v);
  return desc_.type == pdx::FieldType::kTime ? FormatMs(v) : FormatDay(v);
}

// Parses the whole text before touching the edit buffer, so invalid text changes nothing. Blank
// text clears the field.
void TDateTimeField::SetAsString(const std::string& value) {
  const std::string t = Trim(value);
  if (t.empty()) {
    Clear();
    return;
  }
  int32_t day = 0;
  int64_t ms = 0;
  bool ok;
  const char* what;
  if (desc_.type == pdx::FieldType::kTime) {
    ok = ParseMs(t, &ms);
    what = "time";
  } else if (desc_.type == pdx::FieldType::kDate) {
    ok = ParseDay(t, &day);
    what = "date";
  } else {
    const size_t space = t.find(' ');
    // Without a space, substr(0, npos) yields the whole text and the time stays 0, meaning
    // midnight. "1900-01-01 06:00" gives day 693596 and 21600000 ms, combined below into one
    // millisecond count.
    ok = ParseDay(t.substr(0, space), &day) &&
         (space == std::string::npos || ParseMs(Trim(t.substr(space + 1)), &ms));
    what = "date and time";
  }
  if (!ok) throw EDatabaseError("'" + value + "' is not a valid " + what);
  uint8_t* p = BeginWrite();
  if (desc_.type == pdx::FieldType::kTimestamp)
    pdx::codec::encode_double(static_cast<double>(int64_t(day) * kMsPerDay + ms), p);
  else if (desc_.type == pdx::FieldType::kTime)
    pdx::codec::encode_long(static_cast<int32_t>(ms), p);
  else
    pdx::codec::encode_long(day, p);
  Changed();
}

double TDateTimeField::AsFloat() const { return AsDateTime(); }
void TDateTimeField::SetAsFloat(double value) { SetAsDateTime(value); }

// --- TBytesField: shown and edited as hexadecimal

TBytesField::TBytesField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TField(dataSet, index, desc, ftBytes) {
  // Two hexadecimal digits per byte.
  SetDisplayWidth(desc.size * 2);
}

std::vector<uint8_t> TBytesField::AsBytes() const {
  const uint8_t* p = Data();
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + desc_.size);
}

void TBytesField::SetAsBytes(const std::vector<uint8_t>& value) {
  uint8_t* p = BeginWrite();
  // Zeroing first keeps the tail of the old value from surviving behind a shorter new one; a
  // longer value is cut to the field size. A value of only zero bytes reads back as null, because
  // IsNull tests for exactly that.
  std::memset(p, 0, desc_.size);
  std::memcpy(p, value.data(), std::min<size_t>(value.size(), desc_.size));
  Changed();
}

std::string TBytesField::AsString() const {
  if (IsNull()) return std::string();
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  // The high half of each byte comes first, so 0x0A 0xFF becomes "0AFF". The full field size is
  // shown, including zero bytes that pad a short value.
  for (uint8_t b : AsBytes()) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

void TBytesField::SetAsString(const std::string& value) {
  const std::string t = Trim(value);
  if (t.empty()) {
    Clear();
    return;
  }
  std::vector<uint8_t> bytes;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  // Digits must come in pairs and may not exceed the field size; fewer bytes are accepted and
  // SetAsBytes pads them. "1f" gives 1 * 16 + 15 = 31. A blank between digits is an error.
  bool ok = t.size() % 2 == 0 && t.size() / 2 <= desc_.size;
  for (size_t i = 0; ok && i < t.size(); i += 2) {
    const int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (!ok)
    throw EDatabaseError("'" + value + "' is not a valid value for field '" + FieldName() + "'");
  SetAsBytes(bytes);
}

// --- BLOb fields

TBlobField::TBlobField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TBlobField(dataSet, index, desc, ftBlob) {}

TBlobField::TBlobField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type)
    : TField(dataSet, index, desc, type) {}

std::vector<uint8_t> TBlobField::AsBytes() const {
  const pdx::Record* rec = dataSet_->ActiveBuffer();
  std::vector<uint8_t> out;
  // The record is passed along because the active buffer may be the edit buffer or a display row,
  // not just the current record. With no record the result is empty.
  if (rec != nullptr) dataSet_->ReadBlob(index_, *rec, &out);
  return out;
}

void TBlobField::SetAsBytes(const std::vector<uint8_t>& value) {
  // Called for its check that the field may be written; the returned bytes are not needed. The
  // contents go into new_blobs under the field index, where IsNull looks before it tests the
  // stored bytes.
  BeginWrite();
  dataSet_->edit_.new_blobs[static_cast<size_t>(index_)] = value;
  Changed();
}

std::string TBlobField::AsString() const {
  const auto bytes = AsBytes();
  return std::string(bytes.begin(), bytes.end());
}

// The bytes are taken as they are, with no code page conversion; TMemoField overrides this to
// convert.
void TBlobField::SetAsString(const std::string& value) {
  SetAsBytes(std::vector<uint8_t>(value.begin(), value.end()));
}

// Shows a placeholder for the kind of blob without reading its contents: "(memo)" style names keep
// their mixed case when null, as in "(Memo)", and become "(MEMO)" otherwise.
std::string TBlobField::DisplayText() const {
  const char* name = "Blob";
  switch (desc_.type) {
    case pdx::FieldType::kMemo:
      name = "Memo";
      break;
    case pdx::FieldType::kFmtMemo:
      name = "FmtMemo";
      break;
    case pdx::FieldType::kGraphic:
      name = "Graphic";
      break;
    case pdx::FieldType::kOle:
      name = "OLE";
      break;
    default:
      break;
  }
  std::string text = std::string("(") + name + ")";
  // Upper case marks a field that holds something.
  if (!IsNull())
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string TBlobField::Text() const { return DisplayText(); }

// Text() gives only the placeholder, so accepting it back would replace the contents with that
// word.
void TBlobField::SetText(const std::string&) {
  throw EDatabaseError("Field '" + FieldName() + "' cannot be modified");
}

TMemoField::TMemoField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TBlobField(dataSet, index, desc, ftMemo) {}

std::string TMemoField::AsString() const {
  const auto bytes = AsBytes();
  return ToUtf8(std::string(bytes.begin(), bytes.end()));
}

void TMemoField::SetAsString(const std::string& value) {
  // Converted before SetAsBytes, so text the code page cannot hold raises an error with the old
  // contents still in place.
  const std::string bytes = FromUtf8(value);
  SetAsBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TGraphicField::TGraphicField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc)
    : TBlobField(dataSet, index, desc, ftGraphic) {}
