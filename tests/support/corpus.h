// The real-table corpus (tables made by other programs), found through the
// RENUMERO_FIXTURES cache variable. It lies beside our workplace's checkout,
// not in the repository, so a fresh clone has none: every test that needs it
// skips with the reason, and discovery never touches a missing folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace corpus {

inline std::filesystem::path root() { return RENUMERO_FIXTURES; }

inline bool present() {
  std::error_code ec;
  return std::filesystem::is_directory(root(), ec);
}

inline std::string absent_reason() {
  return "the real-table corpus is absent (" + root().string() +
         "); configure with -DRENUMERO_FIXTURES=DIR to run this test";
}

// Every .DB file of the corpus, relative to its root, sorted; none when absent.
inline std::vector<std::string> tables() {
  std::vector<std::string> out;
  if (!present()) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".db") out.push_back(std::filesystem::relative(e.path(), root()).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Parameters for a test instantiated over the corpus tables: the tables, or
// one placeholder whose test skips with the reason (an empty instantiation
// would pass silently).
inline constexpr const char* kAbsent = "corpus-absent";
inline std::vector<std::string> table_params() {
  auto t = tables();
  if (t.empty()) t.push_back(kAbsent);
  return t;
}

}  // namespace corpus

// First statement of a test (or of SetUp) that needs the corpus.
#define SKIP_WITHOUT_CORPUS() \
  if (!::corpus::present()) GTEST_SKIP() << ::corpus::absent_reason()
