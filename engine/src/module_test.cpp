/*
 * Checks both outcomes of loading the engine module: a usable engine that connects to a folder,
 * and a start-up error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pdx/module.h"

namespace {

TEST(EngineModule, LoadsFromTheProgramDirectory) {
  auto engine = pdx::load_engine_module(RENUMERO_BIN_DIR);
  // Ends the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(engine.ok()) << engine.status().to_string();
  auto db = (*engine)->connect(std::filesystem::temp_directory_path().string());
  EXPECT_TRUE(db.ok()) << db.status().to_string();
}

TEST(EngineModule, MissingModuleIsTheStartUpError) {
  auto dir = std::filesystem::temp_directory_path() / "pdx-no-module-here";
  // Makes the folder exist, so only the module is missing; one left by an earlier run is accepted.
  std::filesystem::create_directories(dir);
  auto engine = pdx::load_engine_module(dir.string());
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.status().code(), pdx::err::kEngineStart);
  EXPECT_EQ(engine.status().code_text(), "$2108");
}

}  // namespace
