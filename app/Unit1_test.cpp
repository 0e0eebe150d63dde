#include "Unit1.h"

#include <gtest/gtest.h>

#include "Ansi.h"
#include "Application.h"
#include "ItemBinding.h"
#include "TestBackend.h"

namespace {

// The main window as its description builds it, on a screen that needs no
// scaling.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    application_ = std::make_unique<TApplication>();
    Application->CreateForm(&Form1);
  }
  void TearDown() override {
    application_.reset();
    Form1 = nullptr;
  }
  TTestBackendScope screen_;
  std::unique_ptr<TApplication> application_;
};

TEST_F(MainWindow, WindowSettingsFromTheDescription) {
  EXPECT_EQ(Application->MainForm(), Form1);
  EXPECT_EQ(Form1->Name(), "Form1");
  EXPECT_EQ(Form1->Caption(), "Renumero");
  EXPECT_EQ(Form1->Left(), 217);
  EXPECT_EQ(Form1->Top(), 111);
  EXPECT_EQ(Form1->ClientWidth(), 578);
  EXPECT_EQ(Form1->ClientHeight(), 359);
  EXPECT_EQ(Form1->BorderStyle(), TBorderStyle::bsSingle);
  EXPECT_TRUE(Form1->BorderIcons().systemMenu);
  EXPECT_TRUE(Form1->BorderIcons().minimize);
  EXPECT_FALSE(Form1->BorderIcons().maximize);
  EXPECT_EQ(Form1->Color(), clBtnFace);
  EXPECT_EQ(Form1->Font().Name(), "MS Sans Serif");
  EXPECT_EQ(Form1->Font().Height(), -11);
  EXPECT_FALSE(Form1->Showing());
}

TEST_F(MainWindow, ComponentsInOrderWithTheirSettings) {
  ASSERT_EQ(Form1->ComponentCount(), 5);
  const char* order[] = {"DBGrid1", "Button1", "btnDel", "Table1", "DataSource1"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Form1->Components(i)->Name(), order[i]);
  ASSERT_NE(Form1->DBGrid1, nullptr);
  ASSERT_NE(Form1->Button1, nullptr);
  ASSERT_NE(Form1->btnDel, nullptr);
  ASSERT_NE(Form1->Table1, nullptr);
  ASSERT_NE(Form1->DataSource1, nullptr);

  struct Bounds {
    TControl* control;
    int left, top, width, height, tabOrder;
    bool enabled;
  };
  for (const Bounds& b : {Bounds{Form1->DBGrid1, 0, 0, 577, 313, 0, true},
                          Bounds{Form1->Button1, 184, 320, 89, 33, 1, true},
                          Bounds{Form1->btnDel, 320, 320, 81, 33, 2, false}}) {
    SCOPED_TRACE(b.control->Name());
    EXPECT_EQ(b.control->BoundsRect(), (TRect{b.left, b.top, b.left + b.width, b.top + b.height}));
    EXPECT_EQ(static_cast<TWinControl*>(b.control)->TabOrder(), b.tabOrder);
    EXPECT_EQ(b.control->Enabled(), b.enabled);
    EXPECT_EQ(b.control->Parent(), Form1);
  }
  // The captions are code page 936 bytes that decode to the program's texts.
  EXPECT_EQ(Form1->Button1->Caption(), "\xC5\xC5\xD0\xF2");
  EXPECT_EQ(AnsiToUtf8(Form1->Button1->Caption()), "排序");
  EXPECT_EQ(AnsiToUtf8(Form1->btnDel->Caption()), "删除");

  EXPECT_EQ(Form1->DBGrid1->DataSource(), Form1->DataSource1);
  EXPECT_EQ(Form1->DataSource1->DataSet(), Form1->Table1);
  EXPECT_TRUE(Form1->DataSource1->AutoEdit());
  EXPECT_EQ(Form1->Table1->SessionName(), "Default");
  EXPECT_EQ(Form1->Table1->TableName(), "StdItems.DB");
  // The creation handler pointed the table at the program's directory; no
  // item table lies beside the test program, so it stays closed.
  EXPECT_EQ(Form1->Table1->DatabaseName(), ProgramDirectoryOf(Application->ExeName()));
  EXPECT_FALSE(Form1->Table1->Active());
  EXPECT_EQ(Form1->DBGrid1->TitleFont().Height(), -11);
  EXPECT_TRUE(Form1->DBGrid1->WantTabs());
}

TEST_F(MainWindow, HandlersAreBound) {
  EXPECT_TRUE(static_cast<bool>(Form1->OnCreate()));
  EXPECT_TRUE(static_cast<bool>(Form1->Button1->OnClick()));
  EXPECT_TRUE(static_cast<bool>(Form1->btnDel->OnClick()));
  EXPECT_TRUE(static_cast<bool>(Form1->DBGrid1->OnCellClick()));
}

TEST_F(MainWindow, FirstFocusGoesToTheGridWhenShown) {
  Application->Terminate();
  Application->Run();
  Form1->PeerActivate();
  EXPECT_EQ(Form1->ActiveControl(), Form1->DBGrid1);
  EXPECT_TRUE(Form1->DBGrid1->Peer()->Focused());
}

// The program's directory is cut from its path at the platform's separators:
// a backslash or a drive's colon on Windows, '/' elsewhere.
TEST(ProgramDirectory, CutAtTheLastSeparatorOfThePlatform) {
  struct Case {
    const char* exe;
    const char* directory;
  };
#ifdef _WIN32
  const Case cases[] = {
      {"C:\\Tools\\prog.exe", "C:\\Tools\\"},
      {"C:prog.exe", "C:"},
      {"\\\\server\\share\\Renumero.exe", "\\\\server\\share\\"},
      {"C:\\a.b\\c/d.exe", "C:\\a.b\\"},  // a slash is no separator of the program's path
      {"prog.exe", ""},
  };
#else
  const Case cases[] = {
      {"/opt/tools/Renumero", "/opt/tools/"},
      {"/opt/a\\b:c/Renumero", "/opt/a\\b:c/"},  // backslashes and colons are file name characters
      {"Renumero", ""},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(ProgramDirectoryOf(c.exe), c.directory) << c.exe;
}

}  // namespace
