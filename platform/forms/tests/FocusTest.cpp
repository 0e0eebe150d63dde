/*
 * Drives a form that holds a probe control and two buttons through raw peer input, then checks
 * which control is active and which handlers ran. The probe and the form's handlers write to one
 * list, form->calls, so a test can compare the order of enter, exit and click in a single
 * expectation. Set-up leaves the form shown but not yet activated, so tests that need a starting
 * focus call PeerActivate first.
 */
#include <gtest/gtest.h>

#include "Fixture.h"

namespace {

// A control whose exit behaviour the test controls, standing first in tab
// order (as the grid does on the main window).
class TProbeControl : public TWinControl {
 public:
  explicit TProbeControl(TComponent* owner) : TWinControl(owner) { SetTabStop(true); }
  // Must be set before the focus can reach the probe: DoEnter and DoExit use it without a null
  // check.
  std::vector<std::string>* log = nullptr;
  bool failExit = false;
  bool wantTabs = false;
  bool WantTabs() const override { return wantTabs; }

 protected:
  std::unique_ptr<TNativeControl> CreatePeer(TNativeControl* parent) override {
    return Backend().CreateCustomControl(parent, this);
  }
  void DoEnter() override { log->push_back(Name() + " enter"); }
  // Logs before throwing, so a failed exit still leaves its entry in the list.
  void DoExit() override {
    log->push_back(Name() + " exit");
    if (failExit) throw Exception("Invalid value");
  }
};

class Focus : public FormsTest {
 protected:
  // The base set-up comes first because Create goes through the application object it makes.
  void SetUp() override {
    FormsTest::SetUp();
    form = Create(kTwoButtons);
    probe = new TProbeControl(form);
    probe->SetName("Probe");
    probe->SetParent(form);
    // Puts the probe ahead of Button1, which the description also gives 0; the order becomes
    // probe, Button1, Button2.
    probe->SetTabOrder(0);
    probe->log = &form->calls;
    // Drops the "FormCreate" entry left by creating the form, so expectations start from an empty
    // list.
    form->calls.clear();
    form->Show();
  }
  TTestForm* form = nullptr;
  TProbeControl* probe = nullptr;
};

TEST_F(Focus, FirstActivationFocusesFirstControlInTabOrderThatCanTakeIt) {
  probe->SetEnabled(false);
  form->PeerActivate();
  EXPECT_EQ(form->ActiveControl(), form->Button1);
  EXPECT_TRUE(form->Button1->Peer()->Focused());
}

TEST_F(Focus, FirstActivationWithEveryControlAbleGoesToTheFirst) {
  form->PeerActivate();
  EXPECT_EQ(form->ActiveControl(), probe);
  form->PeerActivate();  // a later activation keeps where the focus is
  EXPECT_EQ(form->ActiveControl(), probe);
}

// With Button1 disabled, Tab goes from the probe to Button2, the next Tab wraps to the probe, and
// Shift+Tab wraps backwards to Button2.
TEST_F(Focus, TabWalksTheOrderSkippingDisabledAndWraps) {
  form->PeerActivate();
  form->Button1->SetEnabled(false);
  probe->PeerKeyDown(VK_TAB, ssNone);
  EXPECT_EQ(form->ActiveControl(), form->Button2);
  form->Button2->PeerKeyDown(VK_TAB, ssNone);
  EXPECT_EQ(form->ActiveControl(), probe);
  probe->PeerKeyDown(VK_TAB, ssShift);
  EXPECT_EQ(form->ActiveControl(), form->Button2);
}

TEST_F(Focus, AControlThatWantsTabKeepsTheFocus) {
  form->PeerActivate();
  probe->wantTabs = true;
  probe->PeerKeyDown(VK_TAB, ssNone);
  EXPECT_EQ(form->ActiveControl(), probe);
}

// The press moves the focus and so runs the exit; the click handler runs at the release.
TEST_F(Focus, ClickOnButtonRunsExitOfTheLosingControlBeforeTheHandler) {
  form->PeerActivate();
  form->Button1->PeerMouseDown(TMouseButton::mbLeft, ssLeft, 5, 5);
  EXPECT_EQ(form->ActiveControl(), form->Button1);
  form->Button1->PeerMouseUp(TMouseButton::mbLeft, ssNone, 5, 5);
  EXPECT_EQ(form->calls, (std::vector<std::string>{"Probe enter", "Probe exit", "Button1Click"}));
}

// The exit throws during the press, so the focus stays and the release that follows makes no
// click. The message box adds a full stop to the exception's text.
TEST_F(Focus, FailingExitKeepsTheFocusShowsTheErrorAndNoClick) {
  form->PeerActivate();
  probe->failExit = true;
  form->Button1->PeerMouseDown(TMouseButton::mbLeft, ssLeft, 5, 5);
  form->Button1->PeerMouseUp(TMouseButton::mbLeft, ssNone, 5, 5);
  EXPECT_EQ(form->ActiveControl(), probe);
  EXPECT_TRUE(probe->Peer()->Focused());
  ASSERT_EQ(backend().boxes.size(), 1u);
  EXPECT_EQ(backend().boxes[0].text, "Invalid value.");
  EXPECT_EQ(form->calls, (std::vector<std::string>{"Probe enter", "Probe exit"}));
}

// Runs each row with the button enabled and then disabled. The button is 80 wide, so x = 500 is a
// release outside it; Enter clicks on the key press alone, while the space row sends press and
// release.
TEST_F(Focus, ButtonClicksOnlyWhileEnabledAndOnTheRightInput) {
  struct Input { const char* what; std::function<void(TButton*)> act; bool clicks; };
  const Input inputs[] = {
      {"left click", [](TButton* b) { b->PeerMouseDown(TMouseButton::mbLeft, ssLeft, 1, 1);
                                      b->PeerMouseUp(TMouseButton::mbLeft, ssNone, 1, 1); }, true},
      {"release outside", [](TButton* b) { b->PeerMouseDown(TMouseButton::mbLeft, ssLeft, 1, 1);
                                           b->PeerMouseUp(TMouseButton::mbLeft, ssNone, 500, 1); }, false},
      {"right click", [](TButton* b) { b->PeerMouseDown(TMouseButton::mbRight, ssRight, 1, 1);
                                       b->PeerMouseUp(TMouseButton::mbRight, ssNone, 1, 1); }, false},
      {"space", [](TButton* b) { b->PeerKeyDown(VK_SPACE, ssNone); b->PeerKeyUp(VK_SPACE, ssNone); }, true},
      {"enter", [](TButton* b) { b->PeerKeyDown(VK_RETURN, ssNone); }, true},
      {"letter", [](TButton* b) { b->PeerKeyDown('A', ssNone); b->PeerKeyPress("a"); }, false},
  };
  for (bool enabled : {true, false}) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(in.what) + (enabled ? " enabled" : " disabled"));
      form->Button1->SetEnabled(enabled);
      // Clearing per row keeps clicks of earlier rows out of the count.
      form->calls.clear();
      in.act(form->Button1);
      bool clicked = std::count(form->calls.begin(), form->calls.end(), "Button1Click") == 1;
      EXPECT_EQ(clicked, in.clicks && enabled);
    }
  }
}

TEST_F(Focus, DisablingTheFocusedButtonLeavesNoControlFocused) {
  form->FocusControl(form->Button2);
  form->Button2->SetEnabled(false);
  EXPECT_EQ(form->ActiveControl(), nullptr);
  // The form's own window holds the focus now, so the backend's focus is not null.
  EXPECT_EQ(backend().focus, static_cast<void*>(form->Handle()));
  // A press on another control gives it the focus again.
  probe->SetFocus();
  EXPECT_EQ(form->ActiveControl(), probe);
}

}  // namespace
