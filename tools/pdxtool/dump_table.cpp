// Reading a table through the engine API into the dump and CSV forms.
#include <string>

#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/text.h"

namespace pdxdump {
namespace {

using pdx::FieldType;

// One field's value before the output form is chosen: text types keep their
// code-page bytes (the caller decides between escaping and decoding); other
// types are already in their dump form.
struct Cell {
  bool blank = true;
  bool text = false;  // A or M: `value` holds code-page bytes
  bool bytes = false; // F, Y, full BLObs: `value` holds raw bytes to escape
  std::string value;
};

pdx::Result<Cell> read_cell(pdx::Table& table, size_t f, const pdx::Record& rec,
                            bool full_blobs) {
  const pdx::FieldDesc& fd = table.fields()[f];
  if (fd.offset + fd.size > rec.data.size())
    return pdx::Status(pdx::err::kCorruptHeader,
                       "field " + std::to_string(f + 1) + " lies outside the record");
  const uint8_t* p = rec.data.data() + fd.offset;
  namespace c = pdx::codec;
  Cell cell;
  auto set = [&](std::string v) {
    cell.blank = false;
    cell.value = std::move(v);
  };
  switch (fd.type) {
    case FieldType::kAlpha: {
      std::string s = c::decode_alpha(p, fd.size);
      if (!s.empty()) set(std::move(s)), cell.text = true;
      break;
    }
    case FieldType::kShort: {
      int16_t v;
      if (c::decode_short(p, &v)) set(std::to_string(v));
      break;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      int32_t v;
      if (c::decode_long(p, &v)) set(std::to_string(v));
      break;
    }
    case FieldType::kDate: {
      int32_t v;
      if (c::decode_long(p, &v)) set(format_date(v));
      break;
    }
    case FieldType::kTime: {
      int32_t v;
      if (c::decode_long(p, &v)) set(format_time(v));
      break;
    }
    case FieldType::kNumber:
    case FieldType::kCurrency: {
      double v;
      if (c::decode_double(p, &v)) set(format_double(v));
      break;
    }
    case FieldType::kTimestamp: {
      double v;
      if (c::decode_double(p, &v)) set(format_timestamp(v));
      break;
    }
    case FieldType::kLogical: {
      bool v;
      if (c::decode_logical(p, &v)) set(v ? "1" : "0");
      break;
    }
    case FieldType::kBcd:
      if (auto v = format_bcd(p, fd.decimals)) set(std::move(*v));
      break;
    case FieldType::kBytes:
      if (!c::all_zero(p, fd.size)) {
        set(std::string(reinterpret_cast<const char*>(p), fd.size));
        cell.bytes = true;
      }
      break;
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
    case FieldType::kBinary:
    case FieldType::kOle:
    case FieldType::kGraphic: {
      if (c::all_zero(p, fd.size)) break;
      std::vector<uint8_t> blob;
      pdx::Status st = table.read_blob(f, rec, &blob);
      if (!st.ok()) return st;
      std::string b(blob.begin(), blob.end());
      if (fd.type == FieldType::kMemo) {
        set(std::move(b));
        cell.text = true;
      } else if (fd.type == FieldType::kFmtMemo || full_blobs) {
        set(std::move(b));
        cell.bytes = true;
      } else {
        set(blob_digest(b));
      }
      break;
    }
    default:
      // A type this reader does not know: show the stored bytes rather than
      // hide them.
      if (!c::all_zero(p, fd.size)) {
        set(std::string(reinterpret_cast<const char*>(p), fd.size));
        cell.bytes = true;
      }
  }
  return cell;
}

std::string dump_form(const Cell& cell, int code_page, bool text) {
  if (cell.blank) return std::string(kBlank);
  if (cell.text && text) {
    if (auto u = pdx::to_utf8(code_page, cell.value)) return escape_utf8(*u);
  }
  if (cell.text || cell.bytes) return escape(cell.value);
  return cell.value;
}

std::string csv_form(const Cell& cell, int code_page) {
  if (cell.blank) return std::string();
  if (cell.text) {
    if (auto u = pdx::to_utf8(code_page, cell.value)) return csv_field(*u);
    return csv_field(escape(cell.value));
  }
  if (cell.bytes) return csv_field(escape(cell.value));
  return csv_field(cell.value);
}

pdx::Status at_record(pdx::Status st, uint32_t seq) {
  return st.with("while reading record " + std::to_string(seq + 1));
}

}  // namespace

pdx::Result<std::string> dump_value(pdx::Table& table, size_t f, const pdx::Record& rec,
                                    const Options& opt) {
  auto cell = read_cell(table, f, rec, opt.full_blobs);
  if (!cell.ok()) return cell.status();
  return dump_form(cell.value(), table.info().code_page, opt.text);
}

pdx::Status dump_table(pdx::Table& table, const Options& opt, std::ostream& out,
                       const pdx::ProgressFn& progress) {
  const int cp = table.info().code_page;
  out << header_lines(header_of(table), opt.text ? std::optional<int>(cp) : std::nullopt);
  const uint32_t n = table.record_count();
  const size_t nf = table.fields().size();
  pdx::Record rec;
  std::string line;
  for (uint32_t seq = 0; seq < n; ++seq) {
    if (progress && !progress(seq, n)) return pdx::Status(pdx::err::kIoOther, "Stopped");
    pdx::Status st = table.read(seq, &rec);
    if (!st.ok()) return at_record(st, seq);
    line.clear();
    for (size_t f = 0; f < nf; ++f) {
      auto cell = read_cell(table, f, rec, opt.full_blobs);
      if (!cell.ok()) return at_record(cell.status(), seq);
      if (f) line.push_back('\t');
      line += dump_form(cell.value(), cp, opt.text);
    }
    line.push_back('\n');
    out << line;
  }
  out << "#end\t" << n << "\n";
  if (progress) progress(n, n);
  return out ? pdx::Status() : pdx::Status(pdx::err::kIoWrite, "Cannot write the output");
}

pdx::Status export_csv(pdx::Table& table, std::ostream& out, const pdx::ProgressFn& progress) {
  const int cp = table.info().code_page;
  const auto& fields = table.fields();
  std::string line;
  for (size_t f = 0; f < fields.size(); ++f) {
    if (f) line.push_back(',');
    auto u = pdx::to_utf8(cp, fields[f].name);
    line += csv_field(u ? *u : escape(fields[f].name));
  }
  out << line << "\r\n";
  const uint32_t n = table.record_count();
  pdx::Record rec;
  for (uint32_t seq = 0; seq < n; ++seq) {
    if (progress && !progress(seq, n)) return pdx::Status(pdx::err::kIoOther, "Stopped");
    pdx::Status st = table.read(seq, &rec);
    if (!st.ok()) return at_record(st, seq);
    line.clear();
    for (size_t f = 0; f < fields.size(); ++f) {
      auto cell = read_cell(table, f, rec, false);
      if (!cell.ok()) return at_record(cell.status(), seq);
      if (f) line.push_back(',');
      line += csv_form(cell.value(), cp);
    }
    out << line << "\r\n";
  }
  if (progress) progress(n, n);
  return out ? pdx::Status() : pdx::Status(pdx::err::kIoWrite, "Cannot write the output");
}

}  // namespace pdxdump
