/*
 * Applies tab-separated store commands, read one line at a time, to a single open table. run_edit
 * checks the arguments, opens the script, connects to the table's folder and opens the table; each
 * non-empty line then goes to run_line, which turns its text into row numbers, field positions and
 * encoded values and calls the engine. Errors come back as pdx::Status and are printed in
 * run_edit, with the line number where a line failed. The set and delete commands hold the record
 * lock around their work and must release it on every way out; insert and append take no lock
 * here.
 */
#include "cmd_edit.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "console.h"
#include "dump_parse.h"
#include "pdx/engine.h"

namespace pdxtool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitCannotOpen = 2;
constexpr int kExitUsage = 64;

int usage(const std::string& message) {
  std::fprintf(stderr, "pdxtool: edit: %s\nUsage: pdxtool edit [--password=PW] [--wait SECONDS] FILE SCRIPT\nTry 'pdxtool --help'.\n",
               message.c_str());
  return kExitUsage;
}

// Joins all messages of the status with "; " and ends with the code, so two messages a and b read
// "a; b (code)".
std::string text_of(const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  return text + " (" + st.code_text() + ")";
}

// Empty parts are kept, so a blank value holds its place: "append", TAB, TAB, "x" gives three
// parts, the middle one empty. There is at least one part even for an empty line, which is why
// run_line may read parts[0] unchecked. The parts are views into the line and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

// The whole text must be digits that fit 32 bits: "12x" stops before the end, "-1" and "" do not
// parse, and a larger number reports a range error.
bool to_u32(std::string_view s, uint32_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Only ASCII letters are compared without regard to case. Bytes from 0x80 up must match exactly,
// as they may be parts of a multi-byte character that cannot be folded one byte at a time.
bool same_name(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x < 0x80 && y < 0x80 ? std::tolower(x) != std::tolower(y) : x != y) return false;
  }
  return true;
}

pdx::Status bad(const std::string& what) { return pdx::Status(pdx::err::kInvalidArgument, what); }

// A number is tried before a name, so a field whose name is all digits is reached by its position.
// The 1-based "1" becomes index 0; 0 or a number past the last field is an error and does not fall
// back to the names.
pdx::Status field_index(const pdx::Table& t, std::string_view name, size_t* out) {
  const auto& fields = t.fields();
  uint32_t n = 0;
  if (to_u32(name, &n)) {
    if (n < 1 || n > fields.size())
      return bad("field number " + std::string(name) + " is not between 1 and " + std::to_string(fields.size()));
    *out = n - 1;
    return pdx::Status();
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (same_name(fields[i].name, name)) {
      *out = i;
      return pdx::Status();
    }
  return bad("no field named \"" + std::string(name) + "\"");
}

pdx::Status row_of(std::string_view s, uint32_t* out) {
  if (!to_u32(s, out)) return bad("\"" + std::string(s) + "\" is no row number");
  return pdx::Status();
}

// A whole record from values in field order.
pdx::Status record_of(const pdx::Table& t, const std::vector<std::string_view>& parts, size_t first,
                      pdx::Record* rec) {
  const auto& fields = t.fields();
  // `first` is the index of the first value and must not exceed parts.size(), or the unsigned
  // subtraction wraps. An insert with two values has four parts and first = 2, which leaves 2 to
  // match against the field count.
  if (parts.size() - first != fields.size())
    return bad(std::to_string(parts.size() - first) + " values for a table of " + std::to_string(fields.size()) +
               " fields");
  rec->data.assign(t.info().record_size, 0);
  rec->new_blobs.clear();
  for (size_t i = 0; i < fields.size(); ++i) {
    pdx::Status st = pdxdump::encode_value(fields[i], i, parts[first + i], rec);
    if (!st.ok()) return st.with("field " + fields[i].name);
  }
  return pdx::Status();
}

// Takes the record lock of row, as the program's Edit does, waiting up to
// `wait` seconds while another user holds it (or is storing).
pdx::Status lock_row(pdx::Table& t, uint32_t row, double wait) {
  // The deadline is fixed once, on the steady clock, so that changes of the wall clock neither
  // stretch nor cut the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  for (;;) {
    pdx::Status st = t.lock_record(row);
    // Just these two codes are worth another try. Success and every other error go straight back
    // to the caller.
    const bool busy = st.code() == pdx::err::kRecordLocked || st.code() == pdx::err::kTableLocked;
    if (!busy) return st;
    // Tested after the attempt, so a wait of 0 still tries once and then fails at once.
    if (std::chrono::steady_clock::now() >= until) {
      if (wait > 0) st.with("waited " + std::to_string(static_cast<int>(wait)) + " s");
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Under the record lock the row is read, changed and stored: no other
// user's store comes in between and none is written over.
pdx::Status run_line(pdx::Table& t, std::string_view line, double wait) {
  auto parts = split_tabs(line);
  const std::string_view op = parts[0];
  uint32_t row = 0;
  if (op == "set") {
    if (parts.size() != 4) return bad("set takes ROW, FIELD and VALUE");
    // Row and field are resolved before the lock is taken, so the early returns up to and
    // including lock_row itself have no lock to release.
    PDX_RETURN_IF_ERROR(row_of(parts[1], &row));
    size_t f = 0;
    PDX_RETURN_IF_ERROR(field_index(t, parts[2], &f));
    PDX_RETURN_IF_ERROR(lock_row(t, row, wait));
    pdx::Record rec;
    // The record is read under the lock and just field f is encoded anew; the other fields go back
    // as they were read.
    pdx::Status st = t.read(row, &rec);
    if (st.ok()) st = pdxdump::encode_value(t.fields()[f], f, parts[3], &rec);
    if (st.ok()) st = t.modify(row, rec).status();
    // Failures of the read, the encoding and the store are carried in st rather than returned, so
    // this line is reached in each case. An early return above it would leave the row locked.
    t.unlock_record();
    return st;
  }
  if (op == "insert") {
    if (parts.size() < 2) return bad("insert takes ROW and the values");
    PDX_RETURN_IF_ERROR(row_of(parts[1], &row));
    pdx::Record rec;
    PDX_RETURN_IF_ERROR(record_of(t, parts, 2, &rec));
    return t.insert(row, rec).status();
  }
  if (op == "append") {
    pdx::Record rec;
    // The values start right after the word, so first is 1, which split_tabs guarantees to be in
    // range.
    PDX_RETURN_IF_ERROR(record_of(t, parts, 1, &rec));
    return t.append(rec).status();
  }
  if (op == "delete") {
    if (parts.size() != 2) return bad("delete takes ROW");
    PDX_RETURN_IF_ERROR(row_of(parts[1], &row));
    PDX_RETURN_IF_ERROR(lock_row(t, row, wait));
    pdx::Status st = t.remove(row);
    t.unlock_record();
    return st;
  }
  return bad("unknown store \"" + std::string(op) + "\" (set, insert, append, delete)");
}

}  // namespace

const char* edit_help() {
  return "  edit FILE SCRIPT    apply stores from SCRIPT ('-': standard input), one per line:\n"
         "                      set<TAB>ROW<TAB>FIELD<TAB>VALUE, insert<TAB>ROW<TAB>V1..., append<TAB>V1...,\n"
         "                      delete<TAB>ROW (ROW 0-based, values in the dump form); stops at the\n"
         "                      first failing line (exit 1); the stores before it stay. set and\n"
         "                      delete lock the record; --wait SECONDS waits that long for a record\n"
         "                      another user has locked (default: fail at once)\n";
}

int run_edit(const std::vector<std::string>& args) {
  std::vector<std::string> files, passwords;
  double wait = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--password=", 0) == 0) {
      passwords.push_back(a.substr(11));
    } else if (a == "--password") {
      if (i + 1 >= args.size()) return usage("--password needs a value");
      passwords.push_back(args[++i]);
    } else if (a == "--wait" || a.rfind("--wait=", 0) == 0) {
      std::string v = a == "--wait" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(7);
      char* end = nullptr;
      wait = std::strtod(v.c_str(), &end);
      // strtod accepts more than plain numbers: the negated comparison also rejects NaN, and the
      // upper bound of one day rejects infinity. The empty text needs its own test because there
      // *end is already the terminator.
      if (v.empty() || *end != '\0' || !(wait >= 0) || wait > 86400)
        return usage("--wait needs a number of seconds");
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return usage("needs FILE and SCRIPT");
  const std::string& path = files[0];
  const size_t slash = pdx::last_separator(path);
  // The separator stays with the folder: "data/a.db" gives "data/" and "a.db", while a bare "a.db"
  // gives "./".
  const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  std::ifstream script_file;
  std::istream* in = &std::cin;
  if (files[1] != "-") {
    script_file.open(utf8_path(files[1]), std::ios::binary);
    if (!script_file) {
      std::fprintf(stderr, "pdxtool: edit: cannot read %s\n", files[1].c_str());
      return kExitUsage;
    }
    in = &script_file;
  }

  auto engine = pdx::create_engine();
  // Passwords are handed over before the table is opened, so that the engine has them when it
  // needs them.
  for (const auto& p : passwords) engine->add_password(p);
  auto db = engine->connect(dir);
  if (!db.ok()) {
    std::fprintf(stderr, "pdxtool: edit: %s: %s\n", path.c_str(), text_of(db.status()).c_str());
    return kExitCannotOpen;
  }
  auto table = db.value()->open_table(name, {});
  if (!table.ok()) {
    std::fprintf(stderr, "pdxtool: edit: %s: %s\n", path.c_str(), text_of(table.status()).c_str());
    return kExitCannotOpen;
  }
  std::string line;
  uint64_t line_no = 0;
  while (std::getline(*in, line)) {
    // Counted before empty lines are skipped, so the number in an error matches the line in the
    // script.
    ++line_no;
    // The script is opened in binary mode, so a CRLF file leaves a carriage return here that would
    // otherwise become part of the last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    pdx::Status st = run_line(*table.value(), line, wait);
    if (!st.ok()) {
      std::fprintf(stderr, "pdxtool: edit: line %llu: %s\n", static_cast<unsigned long long>(line_no),
                   text_of(st).c_str());
      return kExitFailed;
    }
  }
  // Done is reported only once it is on disk.
  if (pdx::Status st = table.value()->sync(); !st.ok()) {
    std::fprintf(stderr, "pdxtool: edit: %s: %s\n", path.c_str(), text_of(st).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace pdxtool
