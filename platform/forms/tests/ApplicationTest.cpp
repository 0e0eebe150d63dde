/*
 * Checks the application object and the text helpers around it: titles taken from file names,
 * error messages, program texts in code page 936, and the ways a run can end. The first tests call
 * plain functions; those on FormsTest use a screenless backend that records message boxes, a log
 * and a queue of posted messages. Input enters through the Peer methods, as from a real window,
 * and its effects are read back from those records. Ending is mostly a matter of queue order, so
 * several tests post or request something first and then call Run to drain it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Ansi.h"
#include "Dialogs.h"
#include "Fixture.h"

namespace {

// The directory is dropped, the name is cut at its first full stop, and what follows the first
// character is lowercased: RENUMERO.EXE becomes RENUMERO, then Renumero. A name that starts with a
// full stop leaves an empty title.
TEST(Title, ProgramFileNameRule) {
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"/opt/tools/Renumero", "Renumero"},
      {"/opt/tools/RENUMERO.EXE", "Renumero"},
      {"/opt/tools/renumero", "renumero"},  // the first character keeps its case
      {"/a.b/My.Tool.exe", "My"},           // cut at the first full stop of the name only
      {"C:\\Tools\\PROG.EXE", "Prog"},
      {"Prog", "Prog"},
      {"/x/.hidden", ""},
      {"/x/\xC3\x89TAT", "\xC3\x89tat"},  // a first character of two bytes stays whole
  };
  for (const Case& c : cases) EXPECT_EQ(TitleFromExeName(c.path), c.title) << c.path;
}

// The result keeps its trailing separator, so a file name can be appended directly. Both slash and
// backslash count, and a bare name gives an empty string.
TEST(Title, ProgramDirectory) {
  EXPECT_EQ(ExtractFilePath("/opt/tools/Renumero"), "/opt/tools/");
  EXPECT_EQ(ExtractFilePath("C:\\Tools\\prog.exe"), "C:\\Tools\\");
  EXPECT_EQ(ExtractFilePath("prog"), "");
}

// The full stop is 0x2E. Space, !, ) and newline sort below it and get nothing added, while /
// (0x2F), 0 and ? sort above it and do. The Chinese case ends in byte 0x99, which would sort below
// if it were read as a signed char.
TEST(ErrorDisplay, FullStopOnlyAfterCharactersSortingAfterIt) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"abc", "abc."},
      {"abc.", "abc."},
      {"abc!", "abc!"},
      {"abc)", "abc)"},
      {"abc ", "abc "},
      {"abc/", "abc/."},
      {"abc0", "abc0."},
      {"abc?", "abc?."},
      {"", ""},
      {"a\n", "a\n"},
      {"\xE9\x94\x99", "\xE9\x94\x99."},  // a Chinese last character
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorDisplayText(c.message), c.shown) << c.message;
}

TEST_F(FormsTest, ApplicationIsNamedAfterTheProgramFile) {
  EXPECT_EQ(Application->ExeName(), ProgramFilePath());
  // The full path of this test program, whatever the working directory.
  const std::string& exe = Application->ExeName();
  // Going through u8string makes the path take the bytes as UTF-8 rather than in the platform's
  // narrow encoding.
  std::filesystem::path path(std::u8string(exe.begin(), exe.end()));
  EXPECT_TRUE(path.is_absolute()) << exe;
  EXPECT_EQ(path.stem(), "platform_forms_tests") << exe;
  EXPECT_EQ(Application->Title(), TitleFromExeName(Application->ExeName()));
  EXPECT_EQ(backend().applicationTitle, Application->Title());
}

// The same handler is reached in two ways. Click passes the exception on to its caller, while a
// key from the backend has no caller to receive it, so it ends in a message box. EAbort through
// the key path adds no box.
TEST_F(FormsTest, HandlerErrorsAreShownAndAbortShowsNothing) {
  TTestForm* form = Create(kTwoButtons);
  form->Button1->SetOnClick([](TObject*) {
    throw Exception("Table1: Cannot perform this operation on a closed dataset");
  });
  form->Button2->SetOnClick([](TObject*) { throw EAbort(); });
  EXPECT_THROW(form->Button1->Click(), Exception);  // called directly, the error goes to the caller
  EXPECT_TRUE(backend().boxes.empty());

  form->Button1->PeerKeyDown(VK_RETURN, ssNone);
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].text, "Table1: Cannot perform this operation on a closed dataset.");
  EXPECT_EQ(backend().boxes[0].caption, Application->Title());
  EXPECT_EQ(backend().boxes[0].flags, unsigned(MB_OK | MB_ICONERROR));

  form->Button2->PeerKeyDown(VK_RETURN, ssNone);
  EXPECT_EQ(backend().boxes.size(), 1u);
}

// CreateForm must swallow the handler's exception after showing it, and still set the pointer and
// make the form the main one.
TEST_F(FormsTest, ErrorInCreationHandlerIsShownAndTheFormStillComes) {
  struct Failing : TTestForm {
    explicit Failing(TComponent* o) : TTestForm(o) {
      onCreateWork = [] { throw Exception("boom"); };
    }
  };
  TTestForm::description = kTwoButtons;
  Failing* form = nullptr;
  ASSERT_NO_THROW(Application->CreateForm(&form));
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(Application->MainForm(), form);
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].text, "boom.");
  // The request is queued before the loop starts, so Run shows the form, takes the request and
  // returns instead of waiting for ever.
  Application->Terminate();
  Application->Run();
  EXPECT_TRUE(form->Showing());
}

TEST_F(FormsTest, CreateFormSetsTheReferenceBeforeTheCreationHandlerRuns) {
  // Members of a local struct cannot use the enclosing function's automatic variables, so the
  // probe is reached through statics. The lambda holds probe by reference and therefore reads the
  // value it has when the handler runs.
  static std::function<TForm*()> reference;
  static bool sawItself = false;
  struct Probe : TTestForm {
    explicit Probe(TComponent* o) : TTestForm(o) {
      onCreateWork = [this] { sawItself = reference() == this; };
    }
  };
  TTestForm::description = kTwoButtons;
  TTestForm* form = nullptr;
  Probe* probe = nullptr;
  reference = [&probe] { return probe; };
  Application->CreateForm(&probe);
  EXPECT_TRUE(sawItself);
  EXPECT_EQ(Application->MainForm(), probe);
  EXPECT_EQ(probe->calls, std::vector<std::string>{"FormCreate"});
  // Only the first form becomes the main window.
  Application->CreateForm(&form);
  EXPECT_EQ(Application->MainForm(), probe);
}

// Three entries are queued in order: a message, the request to end, another message. The loop runs
// the first, stops at the second and leaves the third in the queue.
TEST_F(FormsTest, RequestToEndIsQueuedBehindWaitingMessages) {
  std::vector<std::string>& log = backend().log;
  TTestForm::description = kTwoButtons;
  struct Ending : TTestForm {
    explicit Ending(TComponent* o) : TTestForm(o) {
      onCreateWork = [] {
        Backend().Post(
            [] { static_cast<TTestBackend&>(Backend()).log.push_back("earlier message"); });
        Application->Terminate();
        Backend().Post(
            [] { static_cast<TTestBackend&>(Backend()).log.push_back("later message"); });
      };
    }
  };
  Ending* ending = nullptr;
  Application->CreateForm(&ending);
  EXPECT_FALSE(Application->Terminated());  // the request ends neither handler nor creation
  EXPECT_EQ(ending->calls, std::vector<std::string>{"FormCreate"});
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  std::vector<std::string> expected = {"show Test", "loop", "earlier message",
                                       "loop ended by quit"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(backend().queue.size(), 1u);  // the later message was never taken
}

// The window hides at once, but the end of the application waits in the queue until Run takes it.
TEST_F(FormsTest, ClosingTheMainWindowEndsTheApplication) {
  TTestForm* form = Create(kTwoButtons);
  form->Show();
  form->PeerCloseRequest();
  EXPECT_FALSE(form->Showing());
  EXPECT_FALSE(Application->Terminated());  // queued
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
}

TEST_F(FormsTest, AltF4ClosesTheWindowFromAnyControl) {
  TTestForm* form = Create(kTwoButtons);
  form->Show();
  form->Button2->PeerKeyDown(VK_F4, ssAlt);
  EXPECT_FALSE(form->Showing());
  EXPECT_EQ(form->calls, std::vector<std::string>{"FormCreate"});  // no click
}

// Unlike Terminate, the session end does not wait its turn: the message queued behind it is not
// run, so the log ends with the loop's own entry.
TEST_F(FormsTest, SessionEndStopsTheLoopAtOnce) {
  Create(kTwoButtons);
  Backend().Post([this] { backend().sessionEnd(); });
  Backend().Post([] { static_cast<TTestBackend&>(Backend()).log.push_back("never"); });
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(backend().log.back(), "loop ended by quit");
}

// The arguments are code page 936 bytes and the box must receive UTF-8. Further down, the literal
// is split after \xFF because b is a hexadecimal digit and would otherwise join the escape.
TEST_F(FormsTest, MessageBoxDecodesProgramTexts) {
  int answer = MessageBoxA(nullptr, "\xCE\xDE\xB7\xA8\xD5\xD2\xB5\xBDStdItems.DB",
                           "\xB4\xED\xCE\xF3", MB_OK | MB_ICONERROR);
  EXPECT_EQ(answer, IDOK);
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].text, "无法找到StdItems.DB");
  EXPECT_EQ(backend().boxes[0].caption, "错误");
  // MB_OK is 0 and MB_ICONERROR is 0x10, so the flags arrive unchanged.
  EXPECT_EQ(backend().boxes[0].flags, 0x10u);
  backend().messageBoxAnswer = IDCANCEL;
  EXPECT_EQ(MessageBoxA(nullptr, "q", "c", MB_OKCANCEL | MB_ICONQUESTION), IDCANCEL);
  // Invalid bytes show as replacement characters instead of cutting the text.
  EXPECT_EQ(AnsiToUtf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf8ToAnsi("删除"), "\xC9\xBE\xB3\xFD");
}

// The first call is refused by the backend's initial state, yet its caption is recorded too, hence
// two entries at the end.
TEST_F(FormsTest, PasswordDialogAsksWithItsCaption) {
  std::string password;
  EXPECT_FALSE(PasswordDialog(&password));
  backend().passwordOk = true;
  backend().passwordAnswer = "secret";
  EXPECT_TRUE(PasswordDialog(&password));
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(backend().passwordCaptions,
            (std::vector<std::string>{"Enter password", "Enter password"}));
}

}  // namespace
