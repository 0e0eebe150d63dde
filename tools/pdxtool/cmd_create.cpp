// `pdxtool create`: a dump in, a table out. Unkeyed tables stream through
// in constant memory; keyed ones are written in key order in one pass, so
// their records are gathered first (spilled to a file beside the new table
// past a memory budget) and sorted when they did not come in order.
#include "cmd_create.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "console.h"
#include "dump_parse.h"
#include "pdx/create.h"
#include "pdx/secondary_index.h"
#include "record_spool.h"

namespace pdxtool {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 64;

int usage(const std::string& message) {
  std::fprintf(stderr, "pdxtool: create: %s\nUsage: pdxtool create [OPTIONS] OUT.db [FILE]\nTry 'pdxtool --help'.\n",
               message.c_str());
  return kExitUsage;
}

int fail(const std::string& where, const pdx::Status& st) {
  std::string text;
  for (const auto& m : st.messages()) text += (text.empty() ? "" : "; ") + m;
  std::fprintf(stderr, "pdxtool: create: %s: %s (%s)\n", where.c_str(), text.c_str(), st.code_text().c_str());
  return kExitBadInput;
}

bool to_int(const std::string& s, long* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool block_size_allowed(uint32_t b, int level) {
  return b == 1024 || b == 2048 || b == 3072 || b == 4096 || (level >= 70 && (b == 16384 || b == 32768));
}

// The dump's #index lines, built once the table is there. When one fails
// the new table goes again, so that nothing is left of a failed create.
pdx::Status add_indexes(const std::string& out, const std::vector<pdxdump::DumpIndex>& indexes) {
  for (const auto& d : indexes) {
    pdx::SecondaryIndexSpec s;
    s.fields = d.fields;
    s.descending = d.descending;
    s.case_insensitive = d.case_insensitive;
    s.unique = d.unique;
    s.name = d.name;
    auto x = pdx::add_secondary_index(nullptr, out, s);
    if (x.ok()) continue;
    std::error_code ec;
    const std::filesystem::path p = utf8_path(out);
    auto lower = [](std::string v) {
      for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return v;
    };
    // Every file of the new table: the builder refused to start when any
    // file of that stem was there, so all of them are its own.
    const std::string stem = lower(p.stem().string());
    for (const auto& e : std::filesystem::directory_iterator(p.has_parent_path() ? p.parent_path() : ".", ec))
      if (lower(e.path().stem().string()) == stem && e.is_regular_file()) std::filesystem::remove(e.path(), ec);
    return pdx::Status(x.status()).with("index " + (d.name.empty() ? "on field " + std::to_string(d.fields[0] + 1) : d.name));
  }
  return pdx::Status();
}

struct Options {
  std::optional<int> level, keys, code_page;
  std::optional<uint32_t> block_size;
  std::string password;
  std::string out, in;
};

}  // namespace

const char* create_help() {
  return "  create   [--level 3|4|5|7] [--block-size N] [--codepage N] [--keys N] [--password P] OUT.db [FILE]\n"
         "           a new table from a dump (FILE, or standard input); keyed rows are\n"
         "           sorted into key order; binary/OLE/graphic values need a --blobs=full dump;\n"
         "           each '#index NAME OPTIONS FIELD...' line after the #field lines (NAME or -,\n"
         "           OPTIONS - or nocase,unique, FIELD a field number, -N descending) adds a\n"
         "           maintained secondary index\n";
}

int run_create(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || a == "--") {
      files.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return usage("--" + name + " needs a value");
      value = args[++i];
    }
    long v = 0;
    if (name == "password") {
      o.password = value;
      continue;
    }
    if (!to_int(value, &v)) return usage("--" + name + " takes a number, not '" + value + "'");
    if (name == "level") {
      if (v != 3 && v != 4 && v != 5 && v != 7) return usage("--level is 3, 4, 5 or 7");
      o.level = v == 3 ? 35 : int(v) * 10;
    } else if (name == "block-size") {
      if (!block_size_allowed(uint32_t(v), 70) || v < 0) return usage("--block-size is 1024, 2048, 3072, 4096, 16384 or 32768");
      o.block_size = uint32_t(v);
    } else if (name == "codepage") {
      if (v < 0 || v > 0xFFFF) return usage("--codepage is a code page number");
      o.code_page = int(v);
    } else if (name == "keys") {
      if (v < 0 || v > 16) return usage("--keys is 0 to 16");
      o.keys = int(v);
    } else {
      return usage("unknown option " + a);
    }
  }
  if (files.empty() || files.size() > 2) return usage("needs OUT.db and at most one input FILE");
  o.out = files[0];
  o.in = files.size() == 2 ? files[1] : "-";

  std::ifstream file;
  if (o.in != "-") {
    file.open(utf8_path(o.in), std::ios::binary);
    if (!file) return fail(o.in, pdx::Status(pdx::err::kTableNotFound, "cannot open the input"));
  }
  std::istream& in = o.in != "-" ? static_cast<std::istream&>(file) : std::cin;
  const std::string where = o.in == "-" ? "standard input" : o.in;

  pdxdump::DumpReader reader(in);
  pdxdump::ParsedHeader h;
  if (auto st = reader.read_header(&h); !st.ok()) return fail(where, st);

  pdx::TableSpec table_spec;
  table_spec.level = o.level.value_or(h.version.value_or(70));
  if (o.block_size) {
    table_spec.block_size = *o.block_size;
  } else if (h.block_size && block_size_allowed(*h.block_size, table_spec.level)) {
    table_spec.block_size = *h.block_size;
  }
  // A level-3 dump records no code page; its text is read as 437.
  table_spec.code_page = o.code_page.value_or(h.code_page.value_or(437));
  table_spec.password = o.password;
  for (const auto& f : h.fields) {
    pdx::NewField nf;
    nf.name = f.name;
    pdx::type_from_letter(f.letter, &nf.type);
    if (nf.type == pdx::FieldType::kBcd)
      nf.decimals = static_cast<uint8_t>(f.decimals);
    else
      nf.size = static_cast<uint16_t>(f.size);
    table_spec.fields.push_back(std::move(nf));
  }
  std::optional<int> keys = o.keys ? o.keys : h.keys;
  if (!keys && !h.keyed) keys = 0;

  auto layout = pdx::TableLayout::of(table_spec);
  if (!layout.ok()) return fail(o.out, layout.status());
  const auto& fields = layout->fields();

  auto read_record = [&](pdx::Record* rec, bool* more) -> pdx::Status {
    std::vector<std::string_view> values;
    PDX_RETURN_IF_ERROR(reader.next_row(&values, more));
    if (!*more) return pdx::Status();
    rec->data.assign(layout->record_size(), 0);
    rec->new_blobs.clear();
    for (size_t f = 0; f < fields.size(); ++f) {
      pdx::Status st = pdxdump::encode_value(fields[f], f, values[f], rec);
      if (!st.ok())
        return pdx::Status(st.code(), "line " + std::to_string(reader.line_number()) + ", field " +
                                          std::to_string(f + 1) + ": " + st.message());
    }
    return pdx::Status();
  };

  if (keys && *keys == 0) {
    pdx::Status st = pdx::create_table(nullptr, o.out, table_spec, read_record);
    if (st.ok()) st = add_indexes(o.out, h.indexes);
    return st.ok() ? kExitOk : fail(st.code() == pdx::err::kBadValue ? where : o.out, st);
  }

  // Keyed: all records first, in bounded memory (spilled beside the new
  // table when many), noting under which key lengths they came in order.
  // When the dump does not say how many key fields the table has, its rows
  // (a keyed table's dump is in key order) tell: the fewest leading fields
  // under which they are strictly ascending.
  std::vector<std::optional<pdx::TableLayout>> trials(17);
  std::vector<bool> ascending(17, false);
  for (int k = keys ? *keys : 1; k <= 16 && k <= int(fields.size()); ++k) {
    if (pdx::is_blob(fields[k - 1].type)) break;
    pdx::TableSpec trial = table_spec;
    trial.key_fields = k;
    auto l = pdx::TableLayout::of(trial);
    if (l.ok()) {
      trials[k] = std::move(l.value());
      ascending[k] = true;
    }
    if (keys) break;
  }
  RecordSpool spool(utf8_path(o.out + ".sorting"));
  std::vector<uint8_t> previous;
  for (;;) {
    pdx::Record rec;
    bool more = false;
    if (auto st = read_record(&rec, &more); !st.ok()) return fail(where, st);
    if (!more) break;
    if (!previous.empty())
      for (int k = 1; k <= 16; ++k)
        if (ascending[k] && !trials[k]->may_follow(previous.data(), rec.data.data())) ascending[k] = false;
    previous = rec.data;
    if (auto st = spool.add(std::move(rec)); !st.ok()) return fail(o.out, st);
  }
  if (!keys) {
    for (int k = 1; k <= 16 && !keys; ++k)
      if (ascending[k]) keys = k;
    if (!keys)
      return fail(where, pdx::Status(pdx::err::kBadValue,
                                     "the dump is of a keyed table but does not say how many key fields: give --keys N"));
  }
  table_spec.key_fields = *keys;
  auto keyed = pdx::TableLayout::of(table_spec);
  if (!keyed.ok()) return fail(o.out, keyed.status());
  RecordSpool::Compare order;
  if (!ascending[*keys])
    order = [&](const uint8_t* a, const uint8_t* b) { return keyed->compare(a, b); };
  if (auto st = spool.sort(order); !st.ok()) return fail(o.out, st);
  pdx::Status st = pdx::create_table(nullptr, o.out, table_spec, [&](pdx::Record* rec, bool* more) {
    return spool.next(rec, more);
  });
  if (st.ok()) st = add_indexes(o.out, h.indexes);
  return st.ok() ? kExitOk : fail(o.out, st);
}

}  // namespace pdxtool
