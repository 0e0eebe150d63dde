// Field value encodings: how each field type's value is stored inside a
// record. Header-only, so every layer decodes records the same way.
//
// Numbers are stored big-endian with the sign bit flipped, so that stored
// bytes compare like the values; all-zero bytes mean blank. Each encoder has
// its decoder beside it. Decoders read exactly the field's bytes and return
// false for a blank value.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace pdx::codec {

inline bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Short (2 bytes). -32768 is not storable (it is the blank value).
inline void encode_short(int16_t v, uint8_t* p) {
  uint16_t u = static_cast<uint16_t>(v) ^ 0x8000u;
  p[0] = static_cast<uint8_t>(u >> 8);
  p[1] = static_cast<uint8_t>(u);
}
inline bool decode_short(const uint8_t* p, int16_t* v) {
  if (p[0] == 0 && p[1] == 0) return false;
  uint16_t u = static_cast<uint16_t>((p[0] << 8) | p[1]) ^ 0x8000u;
  *v = static_cast<int16_t>(u);
  return true;
}

// Long, AutoInc, Date (day number), Time (ms since midnight), 4 bytes.
inline void encode_long(int32_t v, uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  p[0] = static_cast<uint8_t>(u >> 24);
  p[1] = static_cast<uint8_t>(u >> 16);
  p[2] = static_cast<uint8_t>(u >> 8);
  p[3] = static_cast<uint8_t>(u);
}
inline bool decode_long(const uint8_t* p, int32_t* v) {
  if (all_zero(p, 4)) return false;
  uint32_t u = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  *v = static_cast<int32_t>(u ^ 0x80000000u);
  return true;
}

// Number, Currency, Timestamp (8 bytes, IEEE double).
inline void encode_double(double d, uint8_t* p) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  if (u >> 63)
    u = ~u;
  else
    u ^= 0x8000000000000000ull;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
}
inline bool decode_double(const uint8_t* p, double* d) {
  if (all_zero(p, 8)) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  if (u >> 63)
    u ^= 0x8000000000000000ull;
  else
    u = ~u;
  std::memcpy(d, &u, 8);
  return true;
}

// Logical (1 byte): 0x80 false, 0x81 true.
inline void encode_logical(bool v, uint8_t* p) { p[0] = v ? 0x81 : 0x80; }
inline bool decode_logical(const uint8_t* p, bool* v) {
  if (p[0] == 0) return false;
  *v = p[0] != 0x80;
  return true;
}

// Alpha: code-page bytes, NUL padded to the field size; no terminator when full.
inline void encode_alpha(const std::string& bytes, uint8_t* p, size_t size) {
  size_t n = bytes.size() < size ? bytes.size() : size;
  std::memcpy(p, bytes.data(), n);
  std::memset(p + n, 0, size - n);
}
inline std::string decode_alpha(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Dates: day 1 = 0001-01-01, proleptic Gregorian.
inline int32_t days_from_civil(int y, unsigned m, unsigned d) {
  // Howard Hinnant's algorithm, shifted so that 0001-01-01 is day 1.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t unix_days = int64_t(era) * 146097 + int64_t(doe) - 719468;
  return static_cast<int32_t>(unix_days + 719163);  // 1970-01-01 is day 719163
}
inline void civil_from_days(int32_t day, int* y, unsigned* m, unsigned* d) {
  int64_t z = int64_t(day) - 719163 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

constexpr int kBcdSize = 17;

}  // namespace pdx::codec
