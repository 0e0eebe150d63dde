/*
 * Reads validity checks in one forward pass. The header and footer are tested first; then a cursor
 * steps over each check's fixed part, its values, its picture and its lookup, in that order.
 * Checks carry no position of their own, so a part skipped by the wrong length would make the next
 * check start in the wrong place. Results gather in a copy of the fields, which is handed over
 * after the last check has parsed.
 */
#include "val.h"

#include <string>

#include "format.h"
#include "message.h"

namespace pdx {
namespace {

// Layout of a .VAL (paradox-format.md §6.3).
constexpr size_t kVersion = 0x01;
constexpr uint8_t kFirstLayoutVersion = 0x05;  // level 4 on
constexpr size_t kCount = 0x02;        // byte: number of checked fields
constexpr size_t kFooterPtr = 0x09;    // long: offset of the footer
constexpr size_t kFirstEntry = 0x35;
constexpr size_t kEntryHeader = 0x1C;  // index, picture length, required, lookup flags, 6 longs
constexpr size_t kLookupExtra = 0x1A + 0x36;

Status corrupt(std::string message) { return Status(err::kCorruptVal, std::move(message)); }

}  // namespace

Status apply_val(const std::vector<uint8_t>& val, uint8_t db_change_count,
                 std::vector<FieldDesc>* fields, bool* current) {
  *current = false;
  if (val.size() < kFirstEntry)
    return corrupt(format_message(".VAL file of %zu bytes is shorter than its header", val.size()));
  // Tested before the version and the structure, so an outdated file returns success with *current
  // false even if the rest of it would be rejected.
  if (val[0] != db_change_count) return Status();
  // Tables of level 3 have a .VAL of another, undocumented layout (version
  // byte 1 there, "VAL" at offset 3); refusing to guess is safer than reading
  // checks that are not there.
  if (val[kVersion] < kFirstLayoutVersion)
    return Status(
        err::kUnsupported,
        format_message(".VAL file of version %u (level 3 layout) is not read", val[kVersion]));

  const size_t footer = fmt::le32(val.data() + kFooterPtr);
  // The extra 2 bytes cover the field count read at the footer: in a file of 100 bytes the footer
  // may start at 98 at the latest.
  if (footer < kFirstEntry || footer + 2 > val.size())
    return corrupt(format_message(".VAL footer offset 0x%zX lies outside the file (%zu bytes)",
                                  footer, val.size()));
  const uint16_t footer_fields = fmt::le16(val.data() + footer);
  if (footer_fields != fields->size())
    return corrupt(format_message(".VAL describes %u fields, the table has %zu", footer_fields,
                                  fields->size()));

  std::vector<FieldDesc> out = *fields;
  size_t at = kFirstEntry;
  const unsigned count = val[kCount];
  for (unsigned n = 0; n < count; ++n) {
    if (at + kEntryHeader > footer)
      return corrupt(format_message(".VAL check %u at 0x%zX runs into the footer at 0x%zX", n + 1,
                                    at, footer));
    const uint8_t* e = val.data() + at;
    const unsigned index = e[0], picture = e[1];
    if (index >= out.size())
      return corrupt(
          format_message(".VAL check %u names field %u of %zu", n + 1, index + 1, out.size()));
    FieldDesc& f = out[index];
    if (e[2] > 1)
      return corrupt(format_message(".VAL check %u: required flag is %u, not 0 or 1", n + 1, e[2]));
    // The longs serve only as present-or-absent marks; where the data lies follows from the
    // cursor.
    const bool lookup = fmt::le32(e + 4) != 0;
    const bool present[3] = {fmt::le32(e + 12) != 0, fmt::le32(e + 16) != 0, fmt::le32(e + 20) != 0};
    const bool has_picture = fmt::le32(e + 24) != 0;
    at += kEntryHeader;
    // The order of the slots is the order in which the values follow the check, so it must match
    // present[].
    std::optional<std::vector<uint8_t>>* slots[3] = {&f.min_value, &f.max_value, &f.default_value};
    for (int k = 0; k < 3; ++k) {
      if (!present[k]) continue;
      if (is_blob(f.type))
        return corrupt(
            format_message(".VAL check %u gives a value for BLOb field %u", n + 1, index + 1));
      if (at + f.size > footer)
        return corrupt(format_message(".VAL check %u: value of field %u runs into the footer",
                                      n + 1, index + 1));
      *slots[k] = std::vector<uint8_t>(val.begin() + at, val.begin() + at + f.size);
      at += f.size;
    }
    if (has_picture != (picture != 0))
      return corrupt(format_message(".VAL check %u: picture length %u disagrees with its pointer",
                                    n + 1, picture));
    if (picture) {
      // The length counts the closing zero: the picture ### has length 4, and its fourth byte must
      // be 0.
      if (at + picture > footer || val[at + picture - 1] != 0)
        return corrupt(format_message(
            ".VAL check %u: picture of %u bytes is not a string ending before the footer", n + 1,
            picture));
      at += picture;
    }
    if (lookup) {
      if (at + kLookupExtra > footer)
        return corrupt(format_message(".VAL check %u: table lookup runs into the footer", n + 1));
      at += kLookupExtra;
    }
    // Set by each check, so a second check on the same field decides the flag, while values it
    // does not carry stay from the first.
    f.required = e[2] == 1;
  }
  *fields = std::move(out);
  *current = true;
  return Status();
}

}  // namespace pdx
