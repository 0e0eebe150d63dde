// The grid's cell editor through the Qt backend: text committed by an input
// method reaches the table in the table's code page when the cursor moves.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>

#include "GridFixture.h"
#include "QtBackend.h"
#include "QtInternal.h"

namespace {

using namespace gridtest;

TEST(GridQt, ChineseFromAnInputMethodIsStoredInCodePage936) {
  // Qt reads this variable while its application object is constructed, so it has to be set before
  // the backend is created. The offscreen plugin needs no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TSession::SetProgramDirectory(RENUMERO_BIN_DIR);
  Session().Close();
  TScratchDir dir;
  MakeItemTable(dir.str(), 3, 936);

  // Qt requires argc and argv to stay valid as long as its application object lives, hence the
  // statics.
  static int argc = 1;
  static char name[] = "grid-qt-test";
  static char* argv[] = {name, nullptr};
  auto backend = CreateQtBackend(argc, argv);
  SetBackend(backend.get());
  {
    auto application = std::make_unique<TApplication>();
    TTestForm::description = kGridForm;
    TTestForm* form = nullptr;
    Application->CreateForm(&form);
    auto* grid = static_cast<TDBGrid*>(form->FindComponent("DBGrid1"));
    auto* table = static_cast<TTable*>(form->FindComponent("Table1"));
    table->SetDatabaseName(dir.str());
    table->Open();
    form->Show();
    form->PeerActivate();
    // Lets Qt deliver the pending show and activation events, on which the focus check below
    // depends.
    QApplication::processEvents();
    ASSERT_TRUE(grid->Focused());
    grid->SetSelectedIndex(1);  // Name

    QWidget* gridWidget = WidgetOf(grid->Peer());
    ASSERT_NE(gridWidget, nullptr);
    QTest::keyClick(gridWidget, Qt::Key_F2);
    // The search covers the children of the grid's widget, so the editor must be parented beneath
    // it to be found.
    auto* edit = gridWidget->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(edit->isVisible());
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_TRUE(edit->testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_EQ(edit->text().toStdString(), "n1");

    // A composition first (it replaces the selected text), then its commit.
    QInputMethodEvent preedit(QString::fromUtf8("zhong"), {});
    QApplication::sendEvent(edit, &preedit);
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("中文"));
    QApplication::sendEvent(edit, &commit);
    EXPECT_EQ(edit->text().toStdString(), "中文");
    EXPECT_EQ(table->State(), dsEdit);

    // The key goes to the line edit, not to the grid, and still has to move the cursor: record 1
    // is stored, the state returns to browse and the editor hides.
    QTest::keyClick(edit, Qt::Key_Down);
    EXPECT_EQ(table->State(), dsBrowse);
    EXPECT_EQ(table->RecNo(), 2);
    EXPECT_FALSE(edit->isVisible());

    pdx::Record stored;
    ASSERT_TRUE(table->ReadRecordAt(1, &stored));
    const auto& desc = table->FieldByName("Name")->Desc();
    // Five bytes are compared: D6 D0 and CE C4 are the two characters in code page 936, and the
    // fifth shows that a zero follows them.
    std::string bytes(reinterpret_cast<const char*>(stored.data.data()) + desc.offset, 5);
    EXPECT_EQ(bytes, std::string("\xD6\xD0\xCE\xC4\0", 5));
    EXPECT_EQ(StoredRecords(dir.str()).front(), "1:中文");
    // The application is destroyed while the backend is still installed; only then is the backend
    // unset and released.
    application.reset();
  }
  SetBackend(nullptr);
  backend.reset();
  Session().Close();
}

}  // namespace
