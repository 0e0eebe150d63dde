/*
 * Runs the recover and repair commands. Both share one argument parser, make a single salvage
 * call, and turn the outcome into lines on standard output and an exit code. recover takes a
 * source and a target, repair takes one file and may stop early when the table is clean. A failed
 * call prints its status to standard error and ends with 2; a finished one ends with 0 or 1
 * depending on what was lost.
 */
#include "cmd_recover.h"

#include <cstdio>

#include "dump_format.h"
#include "pdx/salvage.h"

namespace pdxtool {
namespace {

// files keeps the order of the command line: for recover, [0] is the damaged table and [1] the new
// one. Only the passwords in options are filled here; its other members keep their defaults.
struct Parsed {
  std::vector<std::string> files;
  pdx::SalvageOptions options;
};

int usage(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "pdxtool: %s: %s\nTry 'pdxtool --help'.\n", cmd, message.c_str());
  return 64;
}

// Returns 0 when the arguments parse, else the usage exit code.
int parse(const char* cmd, const std::vector<std::string>& args, size_t want, Parsed* p) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--password") {
      if (i + 1 >= args.size()) return usage(cmd, "--password needs a value");
      // The option may be repeated; each password is added to the list in the order given.
      p->options.passwords.push_back(args[++i]);
    } else if (a.rfind("--password=", 0) == 0) {
      p->options.passwords.push_back(a.substr(11));
    } else if (a.rfind("--", 0) == 0 && a != "--") {
      return usage(cmd, "unknown option " + a);
    } else {
      // This includes a lone "--", which then counts towards the number of files wanted.
      p->files.push_back(a);
    }
  }
  // want is both the exact number of files and the key to the message: 2 for recover, otherwise
  // the wording for one file.
  if (p->files.size() != want)
    return usage(cmd, want == 2 ? "needs DAMAGED and OUT" : "needs exactly one FILE");
  // The usage code is nonzero, so callers can return the result at once when it tests true.
  return 0;
}

// Only prints; the callers choose the exit code themselves.
void fail(const std::string& what, const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  std::fprintf(stderr, "pdxtool: %s: %s (%s)\n", what.c_str(), pdxdump::escape_utf8(text).c_str(),
               st.code_text().c_str());
}

// Shared by both commands: damage found first, then the counts, then what was rebuilt or left out.
// Free text passes through the escape so that each entry stays on one line.
void print_report(const pdx::SalvageReport& r) {
  auto line = [](const char* label, const std::string& text) {
    std::printf("%s: %s\n", label, pdxdump::escape_utf8(text).c_str());
  };
  for (const auto& f : r.findings) line("damage", f);
  // The casts match the arguments to %llu, whatever integer type the report uses for its counts.
  std::printf(
      "recovered: %llu records (%llu from the block chain, %llu from blocks off the chain, %llu "
      "from "
      "the block cut short)\n",
      static_cast<unsigned long long>(r.recovered()), static_cast<unsigned long long>(r.from_chain),
      static_cast<unsigned long long>(r.from_off_chain),
      static_cast<unsigned long long>(r.from_cut_block));
  // Printed beside the recovered total so that a reader can compare the two.
  std::printf("header said: %u records\n", r.header_records);
  std::printf("duplicates left out: %llu\n", static_cast<unsigned long long>(r.duplicates));
  std::printf("records lost: %llu\n", static_cast<unsigned long long>(r.records_lost));
  // The line is left open here because the note on memos may follow; the newline comes after it.
  std::printf("BLObs lost: %llu", static_cast<unsigned long long>(r.blobs_lost));
  if (r.memos_cut)
    std::printf(" (%llu memos kept the bytes of their leader)",
                static_cast<unsigned long long>(r.memos_cut));
  std::printf("\n");
  for (const auto& x : r.rebuilt) line("rebuilt", x);
  for (const auto& x : r.left_out) line("left out", x);
}

}  // namespace

const char* recover_help() {
  return "  recover [--password P] DAMAGED OUT\n"
         "      write every record wholly present in DAMAGED to the new table OUT (same level,\n"
         "      fields, code page, block size, key, password); DAMAGED is only read. Records\n"
         "      come from the block chain as far as it holds, then from blocks that are on\n"
         "      neither the chain nor the free list but hold data by their own contents (a\n"
         "      record count that fits the block, bytes not all zero; their links may point\n"
         "      past a cut), in file order; of a block cut short by the end of the file, the\n"
         "      records wholly inside it. A record seen twice (same key; in an unkeyed table\n"
         "      an off-chain copy of a chain record) is kept once. BLObs the .MB cannot give\n"
         "      are left blank (memos keep their leader's bytes); the .PX is written anew; a\n"
         "      .VAL that does not parse is left out. Memory does not grow with the table;\n"
         "      records to sort pass through a scratch file OUT.~sort, removed at the end.\n"
         "      Prints what came from where and what was lost. Exit 0 nothing lost, 1 something\n"
         "      lost, 2 nothing could be read\n"
         "  repair [--password P] FILE\n"
         "      the same in place, under the table's exclusive lock: a table that checks clean\n"
         "      is left alone; otherwise every file of the table is copied to NAME.bak (.bak2,\n"
         "      ... when taken; never overwritten), the recovered table replaces it, and check\n"
         "      runs on the result\n";
}

int run_recover(const std::vector<std::string>& args) {
  Parsed p;
  // A nonzero code means the message is already printed and no table has been touched.
  if (int rc = parse("recover", args, 2, &p)) return rc;
  auto r = pdx::recover_table(nullptr, p.files[0], p.files[1], p.options);
  if (!r.ok()) {
    fail(p.files[0], r.status());
    return 2;
  }
  print_report(r.value());
  std::printf("written: %s\n", p.files[1].c_str());
  // The report is printed in either case, so an exit code of 1 still comes with a written table
  // and the account of what is missing.
  return r.value().lost_anything() ? 1 : 0;
}

int run_repair(const std::vector<std::string>& args) {
  Parsed p;
  if (int rc = parse("repair", args, 1, &p)) return rc;
  auto r = pdx::repair_table(nullptr, p.files[0], p.options);
  if (!r.ok()) {
    fail(p.files[0], r.status());
    return 2;
  }
  const pdx::RepairResult& res = r.value();
  // Returns before any report, since no salvage figures apply to a table that was left alone.
  if (res.was_clean) {
    std::printf("%s: check finds nothing to repair; nothing was changed\n", p.files[0].c_str());
    return 0;
  }
  // The output follows the order of the work: what the check found, what was salvaged, where the
  // old files went, and what a second check says.
  for (const auto& f : res.found)
    std::printf("found: %s: %s\n", f.check.c_str(), pdxdump::escape_utf8(f.message).c_str());
  print_report(res.salvage);
  for (const auto& b : res.backups) std::printf("backup: %s\n", b.c_str());
  for (const auto& f : res.after)
    std::printf("check after repair: %s: %s\n", f.check.c_str(),
                pdxdump::escape_utf8(f.message).c_str());
  // An explicit ok, so that silence is not mistaken for a check that did not run.
  if (res.after.empty()) std::printf("check after repair: ok\n");
  // The condition groups as (lost or findings left) ? 1 : 0. A repair that lost nothing still
  // gives 1 if the second check reports even one finding.
  return res.salvage.lost_anything() || !res.after.empty() ? 1 : 0;
}

}  // namespace pdxtool
