/*
 * Renders a table as dump text using pxlib's reader. dump_with_pxlib opens the file, attaches the
 * blob file beside it if one is found, writes the header lines, then walks the records and passes
 * each field's raw bytes to value(), which picks the pxlib getter for the field type and formats
 * the result through pdxdump. Messages from pxlib arrive through a callback that keeps the latest
 * one for the caller's error text. The blob attach depends on the px_mb_read defined here, which
 * changes its behaviour while a process-wide flag is set.
 */
#include "px_peer.h"

#include <dirent.h>
#include <dlfcn.h>
extern "C" {
#include <paradox.h>
}

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "dump_format.h"

// --- The .MB attach workaround -------------------------------------------
// While it lists the blob file's blocks, pxlib 0.6.8 reads each 12-byte block
// header into a 9-byte buffer and aborts. It calls this exported reader
// through the dynamic symbol table, so defining it here interposes it: only
// while the blob file is being attached, a 12-byte read starting on a 4 KiB
// boundary delivers its first 9 bytes (all that the listing uses).
namespace {
bool g_attaching_blob_file = false;
using MbRead = size_t (*)(pxblob_t*, pxstream_t*, size_t, void*);
}  // namespace

extern "C" size_t px_mb_read(pxblob_t* p, pxstream_t* stream, size_t len, void* buffer) {
  // RTLD_NEXT looks past this definition to the library's own function; an ordinary lookup by name
  // could find this one again and recurse.
  static MbRead real = reinterpret_cast<MbRead>(dlsym(RTLD_NEXT, "px_mb_read"));
  if (!real) std::abort();  // linked without the library: nothing sensible to do
  // The position is taken before the read, because reading moves it. A 12-byte read at offset 8192
  // (8192 % 4096 = 0) goes through the temporary buffer; one at 8204 goes straight to the
  // caller's.
  if (g_attaching_blob_file && len == 12 && p->tell && p->tell(p, stream) % 4096 == 0) {
    unsigned char tmp[12];
    size_t got = real(p, stream, len, tmp);
    std::memcpy(buffer, tmp, 9);
    // The count is that of the full read, so the caller still sees 12 on success although 9 bytes
    // were copied.
    return got;
  }
  return real(p, stream, len, buffer);
}

namespace peer {
namespace {

struct Context {
  std::string last_error;
};

void on_error(pxdoc_t*, int, const char* msg, void* data) {
  static_cast<Context*>(data)->last_error = msg ? msg : "?";
}
// A zero-size request becomes one byte, so a null result can only mean that memory ran out.
void* px_alloc(pxdoc_t*, size_t size, const char*) { return std::calloc(1, size ? size : 1); }
void* px_realloc(pxdoc_t*, void* mem, size_t size, const char*) { return std::realloc(mem, size); }
void px_free(pxdoc_t*, void* mem) { std::free(mem); }

// The directory entry beside `path` whose name equals `name` without regard
// to case; empty when there is none.
std::string find_beside(const std::string& path, const std::string& name) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return {};
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    // The sizes must match first: std::equal takes its length from n alone and would run past the
    // end of a shorter name.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        }))
      return dir + "/" + n;
  }
  return {};
}

struct Doc {
  pxdoc_t* px = nullptr;
  FILE* db = nullptr;
  FILE* mb = nullptr;
  // pxlib works on these streams without owning them, so the document is closed first and the
  // files after it.
  ~Doc() {
    if (px) {
      PX_close(px);
      PX_delete(px);
    }
    if (db) std::fclose(db);
    if (mb) std::fclose(mb);
  }
};

// Takes ownership of a pxlib-allocated buffer.
std::string take(pxdoc_t* px, char* p, size_t n) {
  // The length comes from the caller, so zero bytes inside the data are kept. The buffer goes back
  // through the document's own free function, the pair of the one that allocated it.
  std::string s(p, n);
  px->free(px, p);
  return s;
}

bool four_zero(const char* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

// pxlib prints BCD as a decimal string; bring it to the dump's fixed point
// form (integer part without leading zeros, exactly `decimals` digits).
std::string normalise_bcd(std::string s, int decimals) {
  // With two decimals, "-007.5" splits into "-", "007" and "5" and comes out as "-7.50". An
  // integer part that is empty or all zeros becomes "0", and with no decimals the point and
  // fraction are dropped.
  std::string sign;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = "-";
    s.erase(0, 1);
  }
  size_t dot = s.find('.');
  std::string integer = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  size_t first = integer.find_first_not_of('0');
  integer = first == std::string::npos ? "0" : integer.substr(first);
  if (static_cast<int>(frac.size()) < decimals) frac.append(decimals - frac.size(), '0');
  return sign + integer + (decimals > 0 ? "." + frac : "");
}

// Getter results follow one pattern: negative prints as "!error", zero as the blank mark, and
// anything else is a value to format. `p` points at the field's first byte inside the record
// buffer.
std::string value(pxdoc_t* px, const pxfield_t& f, char* p, const PeerOptions& opt) {
  const std::string blank(pdxdump::kBlank);
  const std::string error = "!error";
  switch (static_cast<unsigned char>(f.px_ftype)) {
    case pxfAlpha: {
      char* v = nullptr;
      int r = PX_get_data_alpha(px, p, f.px_flen, &v);
      if (r < 0) return error;
      if (r == 0 || !v) return blank;
      std::string s = take(px, v, std::strlen(v));
      return s.empty() ? blank : pdxdump::escape(s);
    }
    case pxfShort: {
      short v;
      int r = PX_get_data_short(px, p, f.px_flen, &v);
      return r < 0 ? error : r == 0 ? blank : std::to_string(v);
    }
    case pxfLong:
    case pxfAutoInc:
    case pxfDate:
    case pxfTime: {
      // pxlib's blank test reads 8 bytes; test the field's own four.
      if (four_zero(p)) return blank;
      long v;
      int r = PX_get_data_long(px, p, 4, &v);
      if (r < 0) return error;
      if (r == 0) return blank;
      if (f.px_ftype == pxfDate) return pdxdump::format_date(static_cast<int32_t>(v));
      if (f.px_ftype == pxfTime) return pdxdump::format_time(static_cast<int32_t>(v));
      return std::to_string(v);
    }
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp: {
      double v;
      int r = PX_get_data_double(px, p, 8, &v);
      if (r < 0) return error;
      if (r == 0) return blank;
      return f.px_ftype == pxfTimestamp ? pdxdump::format_timestamp(v) : pdxdump::format_double(v);
    }
    case pxfLogical: {
      char v;
      int r = PX_get_data_byte(px, p, 1, &v);
      return r < 0 ? error : r == 0 ? blank : (v ? "1" : "0");
    }
    case pxfBCD: {
      char* v = nullptr;
      int r = PX_get_data_bcd(px, reinterpret_cast<unsigned char*>(p), f.px_fdc, &v);
      if (r < 0) return error;
      if (r == 0 || !v) return blank;
      return normalise_bcd(take(px, v, std::strlen(v)), f.px_fdc);
    }
    case pxfBytes: {
      char* v = nullptr;
      int r = PX_get_data_bytes(px, p, f.px_flen, &v);
      if (r < 0) return error;
      if (r == 0 || !v) return blank;
      // Uses the field length, not strlen, because a bytes field may hold zeros.
      return pdxdump::escape(take(px, v, f.px_flen));
    }
    case pxfMemoBLOb:
    case pxfFmtMemoBLOb:
    case pxfBLOb:
    case pxfOLE:
    case pxfGraphic: {
      char* v = nullptr;
      int mod = 0, size = 0;
      int r = f.px_ftype == pxfGraphic
                  ? PX_get_data_graphic(px, p, f.px_flen, &mod, &size, &v)
                  : PX_get_data_blob(px, p, f.px_flen, &mod, &size, &v);
      if (r < 0) return error;
      if (r == 0) return blank;
      // A blob that is present but has no buffer becomes an empty string, which is kept apart from
      // a blank field.
      std::string s = v ? take(px, v, size) : std::string();
      // Memos print in full whatever the options say; other blobs are reduced to a digest unless
      // full_blobs is set.
      bool as_bytes = f.px_ftype == pxfMemoBLOb || f.px_ftype == pxfFmtMemoBLOb || opt.full_blobs;
      return as_bytes ? pdxdump::escape(s) : pdxdump::blob_digest(s);
    }
    default:
      return error;
  }
}

}  // namespace

bool dump_with_pxlib(const std::string& path, const PeerOptions& opt, std::string* out,
                     std::string* error, PeerFacts* facts) {
  static bool booted = (PX_boot(), true);
  (void)booted;
  // Declared before `doc` so that it is destroyed after it: pxlib holds a pointer to it and may
  // still report an error while closing.
  Context ctx;
  Doc doc;
  doc.px = PX_new3(on_error, px_alloc, px_realloc, px_free, &ctx);
  // The comma sets the message and then yields false. *out is assigned only at the very end, so a
  // failure leaves it untouched.
  if (!doc.px) return *error = "PX_new3 failed", false;
  // pxlib's own open asks for write access; ours is a read-only stream.
  doc.db = std::fopen(path.c_str(), "rb");
  if (!doc.db) return *error = "cannot open " + path, false;
  if (PX_open_fp(doc.px, doc.db) < 0) return *error = "PX_open_fp: " + ctx.last_error, false;

  pxhead_t* h = doc.px->px_head;
  // Filled in before the blob file and records are read, so the caller has it even if a later step
  // fails. An encrypted table is not refused here.
  if (facts) facts->encrypted = h->px_encryption != 0;
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  // For "a/Items.DB" slash is 1 and dot is 7, giving 5 characters, "Items". Without a slash, npos
  // wraps around and the count is simply dot.
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                 dot == std::string::npos ? std::string::npos : dot - slash - 1);
  std::string mb = find_beside(path, base + ".mb");
  if (!mb.empty()) {
    doc.mb = std::fopen(mb.c_str(), "rb");
    if (doc.mb) {
      // The flag covers this one call and is cleared before the result is tested, so the error
      // return cannot leave it set.
      g_attaching_blob_file = true;
      int r = PX_set_blob_fp(doc.px, doc.mb);
      g_attaching_blob_file = false;
      if (r < 0) return *error = "PX_set_blob_fp: " + ctx.last_error, false;
    }
  }

  pdxdump::DumpHeader dh;
  dh.version = h->px_fileversion;
  dh.keyed = h->px_filetype == pxfFileTypIndexDB;
  dh.records = static_cast<uint64_t>(h->px_numrecords);
  if (h->px_fileversion >= 40) dh.code_page = h->px_doscodepage;
  // The header counts in KB: a value of 4 gives 4096 bytes.
  dh.block_size = static_cast<uint32_t>(h->px_maxtablesize) * 1024;
  for (int i = 0; i < h->px_numfields; ++i) {
    const pxfield_t& f = h->px_fields[i];
    pdxdump::DumpField d;
    d.name = f.px_fname ? f.px_fname : "";
    // The cast relies on pxlib and the engine using the same numeric type codes.
    d.letter = pdx::type_letter(static_cast<pdx::FieldType>(static_cast<unsigned char>(f.px_ftype)));
    d.size = f.px_flen;
    if (f.px_ftype == pxfBCD) d.decimals = f.px_fdc;
    dh.fields.push_back(std::move(d));
  }
  std::string text = pdxdump::header_lines(dh);

  std::string rec(static_cast<size_t>(PX_get_recordsize(doc.px)), '\0');
  int printed = 0;
  for (int n = 0; n < h->px_numrecords; ++n) {
    if (!PX_get_record(doc.px, n, rec.data()))
      return *error = "PX_get_record " + std::to_string(n) + ": " + ctx.last_error, false;
    // Fields lie back to back, so each starts at the sum of the lengths before it: after a 4-byte
    // long, the next field starts at 4.
    size_t off = 0;
    for (int i = 0; i < h->px_numfields; ++i) {
      const pxfield_t& f = h->px_fields[i];
      if (i) text.push_back('\t');
      text += value(doc.px, f, rec.data() + off, opt);
      off += static_cast<size_t>(f.px_flen);
    }
    text.push_back('\n');
    ++printed;
  }
  text += "#end\t" + std::to_string(printed) + "\n";
  *out = std::move(text);
  return true;
}

}  // namespace peer
