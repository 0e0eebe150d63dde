/*
 * Builds forms from description texts and checks the result: settings, component order, bound
 * members and handlers, string bytes, references and errors. The text is read while the
 * application creates the form, so a bad description shows up as an EReadError out of CreateForm.
 * Most texts are a small child block wrapped by a helper.
 */
#include <gtest/gtest.h>

#include "DBGrids.h"
#include "Fixture.h"

namespace {

std::string WithChild(const std::string& child) {
  return "object Form: TTestForm\n  OnCreate = FormCreate\n" + child + "end\n";
}

TEST_F(FormsTest, ReadsSettingsComponentsInOrderAndBindings) {
  TTestForm* form = Create(kTwoButtons);
  EXPECT_EQ(form->Caption(), "Test");
  ASSERT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->Components(0), form->Button1);
  EXPECT_EQ(form->Components(1), form->Button2);
  // The rectangle holds edges, not sizes: left 100 plus width 80 is 180, top 10 plus height 30 is
  // 40.
  EXPECT_EQ(form->Button2->BoundsRect(), (TRect{100, 10, 180, 40}));
  EXPECT_EQ(form->calls, std::vector<std::string>{"FormCreate"});
  form->Button2->Click();
  EXPECT_EQ(form->calls.back(), "Button2Click");
}

// A doubled quote inside a string stands for one quote, #13#10 adds CR and LF, and the adjoining
// pieces become one string. The two bytes above 127 come through unchanged.
TEST_F(FormsTest, StringsKeepTheirBytesAndEscapes) {
  TTestForm* form = Create(WithChild(
      "  object Button1: TButton\n    Caption = 'it''s'#13#10'\xC9\xBE'\n  end\n"));
  EXPECT_EQ(form->Button1->Caption(), "it's\r\n\xC9\xBE");
}

TEST_F(FormsTest, ReferencesResolveAfterEveryComponentExists) {
  // The grid names its data source before the data source exists.
  TTestForm* form = Create(WithChild(
      "  object Grid: TDBGrid\n    DataSource = Source\n  end\n"
      "  object Source: TDataSource\n    DataSet = Table\n  end\n"
      "  object Table: TTable\n    TableName = 'StdItems.DB'\n  end\n"));
  // Looked up by name because the test form binds members for the two buttons only.
  auto* grid = dynamic_cast<TDBGrid*>(form->FindComponent("Grid"));
  auto* source = dynamic_cast<TDataSource*>(form->FindComponent("Source"));
  ASSERT_NE(grid, nullptr);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(grid->DataSource(), source);
  EXPECT_EQ(source->DataSet(), form->FindComponent("Table"));
}

// Each message is just a fragment of the expected text. A reference to an existing component of
// the wrong class is reported as unknown, the same as a missing one.
TEST_F(FormsTest, DescriptionErrorsAreReportedAtCreation) {
  struct Case { const char* what; std::string text; const char* message; };
  const Case cases[] = {
      {"unknown class", WithChild("  object X: TNoSuchClass\n  end\n"), "class TNoSuchClass not found"},
      {"unknown handler", WithChild("  object Button1: TButton\n    OnClick = NoSuchClick\n  end\n"),
       "Handler NoSuchClick not found"},
      {"handler of another event type", WithChild("  object G: TDBGrid\n    OnCellClick = Button1Click\n  end\n"),
       "does not fit"},
      {"bad reference", WithChild("  object G: TDBGrid\n    DataSource = Nowhere\n  end\n"),
       "unknown component Nowhere"},
      {"reference of the wrong class", WithChild("  object B: TButton\n  end\n  object G: TDBGrid\n    DataSource = B\n  end\n"),
       "unknown component B"},
      {"unknown setting", WithChild("  object Button1: TButton\n    Colour = 3\n  end\n"), "Button1.Colour"},
      {"wrong value type", WithChild("  object Button1: TButton\n    Left = 'x'\n  end\n"), "Integer value expected"},
      {"member of another class", WithChild("  object Button1: TDBGrid\n  end\n"), "does not fit"},
      {"duplicate name", WithChild("  object B: TButton\n  end\n  object B: TButton\n  end\n"), "already exists"},
      {"missing end", "object Form: TTestForm\n  object B: TButton\n  end\n", "line 4: 'end' expected"},
      {"unterminated string", WithChild("  object B: TButton\n    Caption = 'abc\n  end\n"), "line 4: Unterminated"},
      {"another form's description", "object Form: TOtherForm\nend\n", "for TOtherForm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTestForm::description = c.text;
    TTestForm* form = nullptr;
    try {
      // Only EReadError is caught, so an exception of another type fails the test too.
      Application->CreateForm(&form);
      ADD_FAILURE() << "no error";
    } catch (const EReadError& e) {
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
}

}  // namespace
