/*
 * Parses the arguments of the index command, then drops one secondary index or adds one through
 * the engine. Options and plain words are gathered in a single pass, so options may stand
 * anywhere; the words are then read as file, verb and the rest. For add, each field word is turned
 * into a 0-based position in the table's own field list before the index is requested. Bad usage
 * ends with 64 before the table is opened, while engine errors go through one routine that prints
 * them and picks 1 or 2.
 */
#include "cmd_index.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "pdx/file.h"
#include "dump_format.h"
#include "pdx/engine.h"
#include "pdx/secondary_index.h"

namespace pdxtool {
namespace {

int usage(const std::string& message) {
  std::fprintf(stderr,
               "pdxtool: index: %s\nUsage: pdxtool index FILE add [--desc] [--nocase] [--unique] [--name NAME] "
               "FIELD...\n       pdxtool index FILE drop NAME\nTry 'pdxtool --help'.\n",
               message.c_str());
  return 64;
}

// Joins all messages of the status with "; " and escapes them, so a line break inside a message
// cannot split the output line. An invalid argument or a key violation counts as a refused request
// and gives 1; every other code gives 2.
int fail(const std::string& what, const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  std::fprintf(stderr, "pdxtool: index: %s: %s (%s)\n", what.c_str(), pdxdump::escape_utf8(text).c_str(),
               st.code_text().c_str());
  const uint16_t c = st.code();
  return c == pdx::err::kInvalidArgument || c == pdx::err::kKeyViolation ? 1 : 2;
}

// Works byte by byte, so a multi-byte character is not folded as a whole. The cast to unsigned
// char is needed because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The table's fields, read through a read-only open that is closed again
// before the index is built under the exclusive lock.
pdx::Result<std::vector<pdx::FieldDesc>> fields_of(const std::string& path, const std::vector<std::string>& passwords) {
  // "data/orders.db" splits into "data/" and "orders.db". The separator stays with the folder, so
  // a file directly under the root gives "/" and not an empty string; a bare name is looked up in
  // ".".
  const size_t slash = pdx::last_separator(path);
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto engine = pdx::create_engine();
  // The passwords have to be known to the engine before the open below.
  for (const auto& pw : passwords) engine->add_password(pw);
  auto db = engine->connect(dir);
  if (!db.ok()) return db.status();
  pdx::OpenOptions ro;
  ro.read_only = true;
  auto t = db.value()->open_table(name, ro);
  if (!t.ok()) return t.status();
  // The result holds the list by value, so it outlives the table and engine that are released on
  // return.
  return t.value()->fields();
}

}  // namespace

const char* index_help() {
  return "  index    FILE add [--desc] [--nocase] [--unique] [--name NAME] FIELD...\n"
         "           adds a maintained secondary index on the FIELDs (names or 1-based numbers),\n"
         "           every field descending with --desc; anything but one ascending field needs\n"
         "           --name; takes the table's exclusive lock\n"
         "  index    FILE drop NAME\n"
         "           removes the index of that name (or field name, or .X file name)\n";
}

int run_index(const std::vector<std::string>& args) {
  std::vector<std::string> words, passwords;
  pdx::SecondaryIndexSpec index_spec;
  bool desc = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--desc") {
      desc = true;
    } else if (a == "--nocase") {
      index_spec.case_insensitive = true;
    } else if (a == "--unique") {
      index_spec.unique = true;
    } else if (a == "--name" || a == "--password") {
      // The next argument is taken as the value even if it begins with "--". emplace_back runs
      // only for a password and yields the new string that is then assigned.
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      (a == "--name" ? index_spec.name : passwords.emplace_back()) = args[++i];
    } else if (a.rfind("--name=", 0) == 0) {
      index_spec.name = a.substr(7);
    } else if (a.rfind("--password=", 0) == 0) {
      passwords.push_back(a.substr(11));
    } else if (a.rfind("--", 0) == 0 && a != "--") {
      // A lone "--" does not count as an option and is kept as an ordinary word.
      return usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.size() < 2) return usage("needs FILE and add or drop");
  const std::string& file = words[0];
  const std::string& verb = words[1];
  if (verb == "drop") {
    // The options parsed above describe a new index, so with drop they are refused instead of
    // being silently ignored.
    if (words.size() != 3 || desc || index_spec.case_insensitive || index_spec.unique || !index_spec.name.empty())
      return usage("drop takes exactly one NAME and no options");
    pdx::Status st = pdx::drop_secondary_index(nullptr, file, words[2]);
    if (!st.ok()) return fail(file, st);
    std::printf("dropped: %s\n", pdxdump::escape_utf8(words[2]).c_str());
    return 0;
  }
  if (verb != "add") return usage("'" + verb + "' is neither add nor drop");
  if (words.size() < 3) return usage("add needs at least one FIELD");
  auto fields = fields_of(file, passwords);
  if (!fields.ok()) return fail(file, fields.status());
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    // -1 stands for "not found". Names are tried first and without regard to case; if several
    // match, the last one wins.
    int n = -1;
    for (size_t f = 0; f < fields.value().size(); ++f)
      if (lower(fields.value()[f].name) == lower(w)) n = static_cast<int>(f);
    int number = 0;
    // A number counts only if no name matched, so a field named "2" beats the second position. The
    // whole word must be digits in range: "3" gives index 2, while "3a", "0" and a number too
    // large for int are refused.
    auto r = std::from_chars(w.data(), w.data() + w.size(), number);
    if (n < 0 && r.ec == std::errc() && r.ptr == w.data() + w.size() && number >= 1 &&
        number <= static_cast<int>(fields.value().size()))
      n = number - 1;
    // The invalid-argument code makes fail return 1, a refusal, not 2.
    if (n < 0) return fail(file, pdx::Status(pdx::err::kInvalidArgument, "the table has no field " + w));
    // The two lists run in parallel, one entry per field. desc is final by now, so --desc applies
    // to all fields wherever it stood on the command line.
    index_spec.fields.push_back(n);
    index_spec.descending.push_back(desc);
  }
  auto x = pdx::add_secondary_index(nullptr, file, index_spec);
  if (!x.ok()) return fail(file, x.status());
  // On success the value is the path of the new index; only its last part is printed.
  const size_t slash = pdx::last_separator(x.value());
  std::printf("added: %s\n", pdxdump::escape_utf8(slash == std::string::npos ? x.value() : x.value().substr(slash + 1)).c_str());
  return 0;
}

}  // namespace pdxtool
