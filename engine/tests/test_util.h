// Helpers for engine tests: fixture paths and scratch directories.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pdx::testing {

inline std::filesystem::path fixtures() { return RENUMERO_FIXTURES; }

// A fresh, empty directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("pdx-engine-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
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

// Every .DB file among the fixtures, as paths relative to the fixture root.
inline std::vector<std::string> fixture_tables() {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(fixtures())) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".db") out.push_back(std::filesystem::relative(e.path(), fixtures()).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pdx::testing
