// Reading a table through the engine API into the dump and CSV forms.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "dump_format.h"
#include "pdx/codec.h"
#include "pdx/text.h"

namespace pdxdump {
namespace {

using pdx::FieldType;

// The output forms share one pass over the field types; they differ in how
// blanks, text and raw bytes print. Every other value (numbers, dates,
// digests) holds no comma, quote or line break, so CSV takes it as it is.
enum class Form {
  kDump,      // text and bytes escaped
  kDumpText,  // text decoded from the code page, then escaped for UTF-8
  kCsv,       // text decoded (escaped bytes when it does not decode), quoted as needed
};

void append_text(std::string* out, std::string_view bytes, int code_page, Form form) {
  if (form == Form::kDump) return append_escaped(out, bytes);
  auto u = pdx::to_utf8(code_page, std::string(bytes));
  if (form == Form::kDumpText) {
    if (u) return append_escaped(out, *u, true);
    return append_escaped(out, bytes);
  }
  *out += csv_field(u ? *u : escape(bytes));
}

void append_bytes(std::string* out, std::string_view bytes, Form form) {
  if (form == Form::kCsv)
    *out += csv_field(escape(bytes));
  else
    append_escaped(out, bytes);
}

std::string_view as_chars(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Appends field f of rec to *out in the given form. BLOb contents are read
// through the table into *blob (kept by the caller so that a scan reuses it).
pdx::Status append_value(std::string* out, pdx::Table& table, size_t f, const pdx::Record& rec,
                         Form form, bool full_blobs, std::vector<uint8_t>* blob) {
  const pdx::FieldDesc& fd = table.fields()[f];
  if (fd.offset + fd.size > rec.data.size())
    return pdx::Status(pdx::err::kCorruptHeader,
                       "field " + std::to_string(f + 1) + " lies outside the record");
  const uint8_t* p = rec.data.data() + fd.offset;
  const int cp = table.info().code_page;
  namespace c = pdx::codec;
  bool blank = true;
  auto integer = [&](int64_t v) {
    char buf[24];
    out->append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    blank = false;
  };
  switch (fd.type) {
    case FieldType::kAlpha: {
      size_t n = 0;
      while (n < fd.size && p[n] != 0) ++n;
      if (n > 0) append_text(out, as_chars(p, n), cp, form), blank = false;
      break;
    }
    case FieldType::kShort: {
      int16_t v;
      if (c::decode_short(p, &v)) integer(v);
      break;
    }
    case FieldType::kLong:
    case FieldType::kAutoInc: {
      int32_t v;
      if (c::decode_long(p, &v)) integer(v);
      break;
    }
    case FieldType::kDate: {
      int32_t v;
      if (c::decode_long(p, &v)) append_date(out, v), blank = false;
      break;
    }
    case FieldType::kTime: {
      int32_t v;
      if (c::decode_long(p, &v)) append_time(out, v), blank = false;
      break;
    }
    case FieldType::kNumber:
    case FieldType::kCurrency: {
      double v;
      if (c::decode_double(p, &v)) append_double(out, v), blank = false;
      break;
    }
    case FieldType::kTimestamp: {
      double v;
      if (c::decode_double(p, &v)) append_timestamp(out, v), blank = false;
      break;
    }
    case FieldType::kLogical: {
      bool v;
      if (c::decode_logical(p, &v)) out->push_back(v ? '1' : '0'), blank = false;
      break;
    }
    case FieldType::kBcd:
      blank = !append_bcd(out, p, fd.decimals);
      break;
    case FieldType::kMemo:
    case FieldType::kFmtMemo:
    case FieldType::kBinary:
    case FieldType::kOle:
    case FieldType::kGraphic: {
      if (c::all_zero(p, fd.size)) break;
      PDX_RETURN_IF_ERROR(table.read_blob(f, rec, blob));
      const std::string_view b = as_chars(blob->data(), blob->size());
      if (fd.type == FieldType::kMemo)
        append_text(out, b, cp, form);
      else if (fd.type == FieldType::kFmtMemo || full_blobs)
        append_bytes(out, b, form);
      else
        *out += blob_digest(b);
      blank = false;
      break;
    }
    case FieldType::kBytes:
    default:
      // Bytes fields, and types this reader does not know: the stored bytes
      // rather than nothing.
      if (!c::all_zero(p, fd.size)) append_bytes(out, as_chars(p, fd.size), form), blank = false;
  }
  if (blank && form != Form::kCsv) out->append(kBlank);
  return pdx::Status();
}

pdx::Status at_record(pdx::Status st, uint32_t seq) {
  return st.with("while reading record " + std::to_string(seq + 1));
}

// Collects output in one buffer and hands it to the stream in large pieces.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) { buf_.reserve(kFlushAt + 4096); }
  ~Output() { flush(); }
  std::string* buf() { return &buf_; }
  // Called after each line.
  void line_done() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 256 << 10;
  std::ostream& out_;
  std::string buf_;
};

// Every record as one line; fields separated by `sep`, lines ended by `eol`.
// In table order, or in the order of secondary index `index` when given.
pdx::Status write_records(pdx::Table& table, Form form, bool full_blobs, char sep,
                          std::string_view eol, Output* out, const pdx::ProgressFn& progress,
                          const std::string& index = {}, uint32_t* written = nullptr) {
  uint32_t n = table.record_count();
  if (!index.empty()) {
    auto count = table.index_record_count(index);
    if (!count.ok()) return count.status();
    n = count.value();
  }
  const size_t nf = table.fields().size();
  pdx::Record rec;
  std::vector<uint8_t> blob;
  std::string* buf = out->buf();
  for (uint32_t seq = 0; seq < n; ++seq) {
    if (progress && !progress(seq, n)) return pdx::Status(pdx::err::kIoOther, "Stopped");
    pdx::Status st = index.empty() ? table.read(seq, &rec) : table.read_by_index(index, seq, &rec);
    if (!st.ok()) return at_record(st, seq);
    const size_t line_start = buf->size();
    for (size_t f = 0; f < nf; ++f) {
      if (f) buf->push_back(sep);
      st = append_value(buf, table, f, rec, form, full_blobs, &blob);
      if (!st.ok()) {
        buf->resize(line_start);  // the output ends with the last whole record
        return at_record(st, seq);
      }
    }
    buf->append(eol);
    out->line_done();
    if (written) *written = seq + 1;
  }
  if (progress) progress(n, n);
  return pdx::Status();
}

}  // namespace

pdx::Result<std::string> dump_value(pdx::Table& table, size_t f, const pdx::Record& rec,
                                    const Options& opt) {
  std::string out;
  std::vector<uint8_t> blob;
  PDX_RETURN_IF_ERROR(
      append_value(&out, table, f, rec, opt.text ? Form::kDumpText : Form::kDump, opt.full_blobs, &blob));
  return out;
}

pdx::Status dump_table(pdx::Table& table, const Options& opt, std::ostream& out,
                       const pdx::ProgressFn& progress) {
  const int cp = table.info().code_page;
  uint32_t n = 0;
  pdx::Status st;
  if (!opt.index.empty()) {
    // An index that cannot be used prints nothing, not a header without records.
    auto count = table.index_record_count(opt.index);
    if (!count.ok()) return count.status();
  }
  {
    // A failure still leaves the records before it in the output.
    Output o(out);
    *o.buf() += header_lines(header_of(table), opt.text ? std::optional<int>(cp) : std::nullopt);
    st = write_records(table, opt.text ? Form::kDumpText : Form::kDump, opt.full_blobs, '\t', "\n",
                       &o, progress, opt.index, &n);
    if (st.ok()) *o.buf() += "#end\t" + std::to_string(n) + "\n";
  }
  if (!st.ok()) return st;
  return out ? pdx::Status() : pdx::Status(pdx::err::kIoWrite, "Cannot write the output");
}

pdx::Status export_csv(pdx::Table& table, std::ostream& out, const pdx::ProgressFn& progress) {
  const int cp = table.info().code_page;
  const auto& fields = table.fields();
  pdx::Status st;
  {
    Output o(out);
    std::string* buf = o.buf();
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f) buf->push_back(',');
      auto u = pdx::to_utf8(cp, fields[f].name);
      *buf += csv_field(u ? *u : escape(fields[f].name));
    }
    *buf += "\r\n";
    st = write_records(table, Form::kCsv, false, ',', "\r\n", &o, progress);
  }
  if (!st.ok()) return st;
  return out ? pdx::Status() : pdx::Status(pdx::err::kIoWrite, "Cannot write the output");
}

}  // namespace pdxdump
