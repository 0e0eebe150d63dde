// Helpers for engine tests: fixture paths and scratch directories.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include "corpus.h"

namespace pdx::testing {

inline std::filesystem::path fixtures() { return RENUMERO_FIXTURES; }

// A fresh, empty directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The process number alone is not enough: Windows hands a finished
    // process's number to the next one at once, while the folder of the
    // first may still be held (its guardian ends a moment later).
    static int counter = 0;
    static const unsigned salt = std::random_device{}();
    path_ = std::filesystem::temp_directory_path() /
            ("pdx-engine-test-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" +
             std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string() + "/"; }

  // Copies a fixture file (relative to the fixture root) in, writable.
  std::filesystem::path copy(const std::string& rel, const std::string& as = {}) const {
    auto from = fixtures() / rel;
    auto to = path_ / (as.empty() ? from.filename().string() : as);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return to;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Every .DB file among the fixtures, as paths relative to the fixture root;
// none when the corpus is absent.
inline std::vector<std::string> fixture_tables() { return corpus::tables(); }

}  // namespace pdx::testing
