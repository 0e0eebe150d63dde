// Replays every input the fuzz target once crashed on (engine/tests/corrupt/).
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz_scan.h"
#include "test_util.h"
#include "corpus.h"

namespace {

TEST(FuzzRegression, EveryKeptInputIsHandledCleanly) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(PDX_CORRUPT_DIR)) {
    if (e.path().extension() != ".db") continue;
    SCOPED_TRACE(e.path().filename().string());
    auto bytes = pdx::testing::read_file(e.path());
    pdx::fuzz::open_and_scan(bytes.data(), bytes.size());
    ++n;
  }
  EXPECT_GT(n, 0);
}

// The scan itself reads real tables, so a regression input that stops
// opening is noticed rather than passing vacuously.
TEST(FuzzRegression, ScanReadsARealTable) {
  SKIP_WITHOUT_CORPUS();
  auto bytes = pdx::testing::read_file(pdx::testing::fixtures() / "leonhad-paradoxdriver/areas/AREACODE.DB");
  EXPECT_EQ(pdx::fuzz::open_and_scan(bytes.data(), bytes.size()), 239u);
}

}  // namespace
