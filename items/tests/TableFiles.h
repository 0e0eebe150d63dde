// Real item tables for tests: made with `pdxtool create` from the dump form
// in a scratch directory, and read back afterwards by `pdxtool dump`,
// `pdxtool check` and pxlib (an independent reader), so that what a test
// asserts is what the file holds, not what the dataset remembers.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "px_peer.h"

namespace itemtest {

namespace fs = std::filesystem;

struct Exec {
  int code = -1;
  std::string out, err;
};

// Runs a shell command; stdout and stderr come back apart. The command is
// grouped so that the standard error of every part of a list (background
// jobs too) is captured, not only that of its last command.
inline Exec Run(const std::string& command) {
  Exec r;
  char errName[] = "/tmp/renumero-items-err-XXXXXX";
  int fd = mkstemp(errName);
  if (fd < 0) return r;
  close(fd);
  FILE* p = popen(("{ " + command + "\n} 2>" + errName).c_str(), "r");
  if (p) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::ifstream in(errName, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(errName);
  return r;
}

inline std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }
inline std::string PdxTool() { return std::string(RENUMERO_BIN_DIR) + "/pdxtool"; }

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Scratch {
 public:
  Scratch() {
    static int n = 0;
    static const unsigned salt = std::random_device{}();  // process numbers are reused at once on Windows
    dir_ = fs::temp_directory_path() /
           ("renumero-items-test-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  // As a database name: the directory with its separator.
  std::string str() const { return dir_.string() + "/"; }

 private:
  fs::path dir_;
};

// A table's description in the dump form: "Name<TAB>Letter<TAB>Size" per
// field, and one TAB-separated line per record.
struct TableText {
  std::vector<std::string> fields;
  std::vector<std::string> rows;
  int keys = 0;
};

inline std::string DumpText(const TableText& t) {
  std::ostringstream s;
  s << "#dump\t1\n#table\tversion=70\tkeyed=" << (t.keys > 0 ? 1 : 0) << "\trecords="
    << t.rows.size() << "\tfields=" << t.fields.size() << "\tcodepage=1252\tblocksize=2048\n";
  for (size_t i = 0; i < t.fields.size(); ++i) s << "#field\t" << i + 1 << '\t' << t.fields[i] << '\n';
  s << "#data\n";
  for (const auto& r : t.rows) s << r << '\n';
  s << "#end\t" << t.rows.size() << '\n';
  return s.str();
}

// Makes `path` from the description; extra options go to `pdxtool create`.
inline void MakeTable(const fs::path& path, const TableText& t, const std::string& options = "") {
  fs::path dump = path.string() + ".dump";
  std::ofstream(dump, std::ios::binary) << DumpText(t);
  Exec r = Run(PdxTool() + " create --keys " + std::to_string(t.keys) + " " + options + " " +
               Quote(path) + " " + Quote(dump));
  fs::remove(dump);
  ASSERT_EQ(r.code, 0) << r.err;
}

// The record lines of a dump text, in record order.
inline std::vector<std::string> DataLines(const std::string& dump) {
  std::vector<std::string> rows;
  std::istringstream in(dump);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line == "#data") data = true;
    else if (line.rfind("#end", 0) == 0) break;
    else if (data) rows.push_back(line);
  }
  return rows;
}

// The records as our dump prints them, after the file passed the checker;
// pxlib must read exactly the same records.
inline std::vector<std::string> StoredRows(const fs::path& path, const std::string& options = "") {
  Exec check = Run(PdxTool() + " check " + options + " " + Quote(path));
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  Exec dump = Run(PdxTool() + " dump " + options + " " + Quote(path));
  EXPECT_EQ(dump.code, 0) << dump.err;
  std::vector<std::string> ours = DataLines(dump.out);
  std::string peerText, error;
  EXPECT_TRUE(peer::dump_with_pxlib(path.string(), {}, &peerText, &error)) << error;
  EXPECT_EQ(DataLines(peerText), ours) << "pxlib reads other records";
  return ours;
}

// Column `column` (from 0) of each row.
inline std::vector<std::string> Column(const std::vector<std::string>& rows, size_t column) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::istringstream in(r);
    std::string v;
    for (size_t i = 0; i <= column && std::getline(in, v, '\t'); ++i) {
    }
    out.push_back(v);
  }
  return out;
}

inline std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

}  // namespace itemtest
