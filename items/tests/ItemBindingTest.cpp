// The main window's creation handler binding the item table, on the screen-
// less backend. The table is looked for beside the running program, so each
// case copies this test program (named like the real one, which also gives
// the same application title) into a directory of its own, with or without
// the engine module and the table, and runs that copy on one inside case
// from another working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "Ansi.h"
#include "Application.h"
#include "ItemBinding.h"
#include "Platform.h"
#include "TableFiles.h"
#include "TestBackend.h"
#include "Unit1.h"

namespace {

using namespace itemtest;

const char kInside[] = "RENUMERO_BINDING_INSIDE";
const std::string kMissingText = "无法找到StdItems.DB\r\n请确认该文件和程序在同一目录!";
const std::string kStartupError =
    "An error occurred while attempting to initialize the Borland Database Engine (error $2108)";

bool Inside() { return std::getenv(kInside) != nullptr; }

// Start-up as the program does it, up to the message loop.
struct Program {
  TTestBackend backend;
  std::unique_ptr<TPlatform> platform;
  Program() {
    platform = std::make_unique<TPlatform>(&backend);
    Application->CreateForm(&Form1);
  }
  ~Program() {
    platform.reset();
    Form1 = nullptr;
  }
  TTable& Table() { return *Form1->Table1; }
};

// Inside cases: each runs in a copy of this program placed by the outside
// case of the same name.
class BindingInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Inside()) GTEST_SKIP() << "runs only in a placed copy of the program";
  }
};

TEST_F(BindingInside, Opens) {
  Program p;
  EXPECT_TRUE(p.backend.boxes.empty());
  ASSERT_TRUE(p.Table().Active());
  EXPECT_EQ(p.Table().State(), dsBrowse);
  EXPECT_EQ(p.Table().RecNo(), 1);
  EXPECT_EQ(p.Table().RecordCount(), 3);
  EXPECT_FALSE(p.Table().IsReadOnlyOpen());
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(BindingInside, OpensReadOnly) {
  Program p;
  EXPECT_TRUE(p.backend.boxes.empty());
  ASSERT_TRUE(p.Table().Active());
  EXPECT_TRUE(p.Table().IsReadOnlyOpen());
  EXPECT_EQ(p.Table().RecordCount(), 3);
  // The renumber button, its error shown as the loop shows it: "dataset"
  // ends in a letter that sorts after ".", so the display adds a full stop.
  try {
    Form1->Button1->Click();
    ADD_FAILURE() << "renumbering a read-only table raised nothing";
  } catch (...) {
    Application->HandleException(Form1->Button1);
  }
  ASSERT_EQ(p.backend.boxes.size(), 1u);
  EXPECT_EQ(p.backend.boxes[0].text, "Table1: Cannot modify a read-only dataset.");
  EXPECT_EQ(p.backend.boxes[0].caption, "Renumero");
  EXPECT_EQ(p.backend.boxes[0].flags, 0x10u);
  EXPECT_EQ(p.Table().State(), dsBrowse);
  EXPECT_EQ(p.Table().RecNo(), 1);
}

TEST_F(BindingInside, Empty) {
  Program p;
  ASSERT_TRUE(p.Table().Active());
  EXPECT_TRUE(p.Table().IsEmpty());
  EXPECT_TRUE(p.Table().Eof());
  EXPECT_TRUE(p.Table().Bof());
}

TEST_F(BindingInside, Missing) {
  Program p;
  ASSERT_EQ(p.backend.boxes.size(), 1u);
  EXPECT_EQ(p.backend.boxes[0].text, kMissingText);
  EXPECT_EQ(p.backend.boxes[0].caption, "错误");
  EXPECT_EQ(p.backend.boxes[0].flags, 0x10u);
  EXPECT_FALSE(p.Table().Active());
  // The request to end is queued: the window is still shown, then the loop
  // ends on its own.
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  std::vector<std::string> log = p.backend.log;
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"show Renumero", "loop", "loop ended by quit"}));
}

TEST_F(BindingInside, NoEngine) {
  Program p;
  ASSERT_EQ(p.backend.boxes.size(), 1u);
  EXPECT_EQ(p.backend.boxes[0].text, kStartupError);  // ends in ')': no full stop
  EXPECT_EQ(p.backend.boxes[0].caption, "Renumero");
  EXPECT_EQ(p.backend.boxes[0].flags, 0x10u);
  EXPECT_FALSE(p.Table().Active());
  EXPECT_FALSE(Application->Terminated());
  EXPECT_EQ(Application->MainForm(), Form1);
}

TEST_F(BindingInside, PasswordCancelled) {
  Program p;
  EXPECT_EQ(p.backend.passwordCaptions, (std::vector<std::string>{"Enter password"}));
  ASSERT_EQ(p.backend.boxes.size(), 1u);
  EXPECT_EQ(p.backend.boxes[0].caption, "Renumero");
  EXPECT_FALSE(p.Table().Active());
  EXPECT_FALSE(Application->Terminated());
}

// Outside: places the program, runs the inside case there.
struct Placement {
  bool engine = true;
  std::function<void(const fs::path& dir)> prepare;
  std::function<void(const fs::path& dir)> afterwards;  // looks at the files left
  std::string directory = "prog";
};

void RunInside(const std::string& name, const Placement& how) {
  Scratch scratch;
  fs::path prog = scratch / how.directory;
  fs::path cwd = scratch / "cwd";
  fs::create_directories(prog);
  fs::create_directories(cwd);
  fs::copy_file("/proc/self/exe", prog / "Renumero");
  fs::permissions(prog / "Renumero", fs::perms::owner_all);
  if (how.engine) fs::copy_file(fs::path(RENUMERO_BIN_DIR) / "libpdxengine.so", prog / "libpdxengine.so");
  if (how.prepare) how.prepare(prog);
  Exec r = Run("cd " + Quote(cwd) + " && " + kInside + "=1 " + Quote(prog / "Renumero") +
               " --gtest_filter=BindingInside." + name);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  if (how.afterwards) how.afterwards(prog);
}

TableText ThreeItems() { return {{"Idx\tI\t4", "Name\tA\t10"}, {"5\ta", "6\tb", "7\tc"}, 0}; }

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Inside()) GTEST_SKIP();
  }
};

TEST_F(Binding, TableBesideTheProgramOpensFromAnotherWorkingDirectory) {
  RunInside("Opens",
            {true, [](const fs::path& d) { MakeTable(d / "StdItems.DB", ThreeItems()); }, nullptr});
}

TEST_F(Binding, ProgramDirectoryWithBlanksAndNonAsciiLetters) {
  RunInside("Opens", {true, [](const fs::path& d) { MakeTable(d / "StdItems.DB", ThreeItems()); },
                      nullptr, "my items 物品 (v2)"});
}

TEST_F(Binding, NameInOtherLetterCaseCountsAsPresent) {
  RunInside("Opens",
            {true, [](const fs::path& d) { MakeTable(d / "stditems.db", ThreeItems()); }, nullptr});
}

TEST_F(Binding, MissingFileOrADirectoryOfThatName) {
  RunInside("Missing", {});
  RunInside("Missing",
            {true, [](const fs::path& d) { fs::create_directory(d / "StdItems.DB"); }, nullptr});
  // A table in the working directory plays no part.
  RunInside("Missing", {true,
                        [](const fs::path& d) {
                          MakeTable(d.parent_path() / "cwd" / "StdItems.DB", ThreeItems());
                        },
                        nullptr});
}

TEST_F(Binding, NoEngineModuleWithOrWithoutTheTable) {
  RunInside("NoEngine", {false, nullptr, nullptr});
  RunInside(
      "NoEngine",
      {false, [](const fs::path& d) { MakeTable(d / "StdItems.DB", ThreeItems()); }, nullptr});
}

TEST_F(Binding, ReadOnlyFileOpensWithoutAMessageAndRefusesRenumbering) {
  std::string before;
  RunInside("OpensReadOnly", {true,
                              [&](const fs::path& d) {
                                MakeTable(d / "StdItems.DB", ThreeItems());
                                ASSERT_EQ(chmod((d / "StdItems.DB").c_str(), 0444), 0);
                                before = ReadFile(d / "StdItems.DB");
                              },
                              [&](const fs::path& d) {
                                EXPECT_EQ(ReadFile(d / "StdItems.DB"), before);
                              }});
}

TEST_F(Binding, EmptyTableHasNoCurrentRecord) {
  RunInside("Empty", {true,
                      [](const fs::path& d) {
                        MakeTable(d / "StdItems.DB", {{"Idx\tI\t4", "Name\tA\t10"}, {}, 0});
                      },
                      nullptr});
}

TEST_F(Binding, PasswordDialogCancelledLeavesTheTableClosed) {
  RunInside("PasswordCancelled", {true,
                                  [](const fs::path& d) {
                                    MakeTable(d / "StdItems.DB", ThreeItems(), "--password pw1");
                                  },
                                  nullptr});
}

}  // namespace
