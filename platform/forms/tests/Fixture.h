// A screenless application with a small form built from a description, for
// the behaviour tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Application.h"
#include "FormReader.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "TestBackend.h"

// A form whose description and handlers a test supplies.
class TTestForm : public TForm {
 public:
  explicit TTestForm(TComponent* owner) : TForm(owner) {}
  std::string ClassName() const override { return "TTestForm"; }

  static inline std::string description;
  // Handlers the description may bind; each records its call.
  std::vector<std::string> calls;
  std::function<void()> onCreateWork;
  void FormCreate(TObject*) {
    calls.push_back("FormCreate");
    if (onCreateWork) onCreateWork();
  }
  void Button1Click(TObject*) { calls.push_back("Button1Click"); }
  void Button2Click(TObject*) { calls.push_back("Button2Click"); }
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;

 protected:
  std::string_view FormDescription() const override { return description; }
  void DeclareBindings(TFormBindings& b) override {
    b.Field("Button1", &Button1);
    b.Field("Button2", &Button2);
    b.Method("FormCreate", this, &TTestForm::FormCreate);
    b.Method("Button1Click", this, &TTestForm::Button1Click);
    b.Method("Button2Click", this, &TTestForm::Button2Click);
  }
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override { application = std::make_unique<TApplication>(); }
  void TearDown() override { application.reset(); }
  TTestForm* Create(const std::string& description) {
    TTestForm::description = description;
    TTestForm* form = nullptr;
    Application->CreateForm(&form);
    return form;
  }
  TTestBackend& backend() { return screen.backend; }
  TTestBackendScope screen;
  std::unique_ptr<TApplication> application;
};

// Two buttons under a form, in tab order Button1, Button2.
inline const char* kTwoButtons = R"(object Form: TTestForm
  Caption = 'Test'
  ClientWidth = 200
  ClientHeight = 100
  OnCreate = FormCreate
  object Button1: TButton
    Left = 10
    Top = 10
    Width = 80
    Height = 30
    TabOrder = 0
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 100
    Top = 10
    Width = 80
    Height = 30
    TabOrder = 1
    OnClick = Button2Click
  end
end
)";
