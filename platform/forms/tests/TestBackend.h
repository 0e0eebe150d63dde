// A backend without a screen: it records what the components ask of it
// (bounds, texts, focus, message boxes) and runs a plain message queue, so
// behaviour tests can drive raw input and look at the results.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Backend.h"

// Stands in for both buttons and custom controls, told apart by kind_. It keeps the last value of
// each setting in public members, which tests read directly.
class TTestControl : public TNativeCustomControl {
 public:
  TTestControl(class TTestBackend* backend, TTestControl* parent, TControlSink* sink,
               std::string kind);
  ~TTestControl() override;

  void SetBounds(int left, int top, int width, int height) override;
  void SetVisible(bool visible) override { visible_ = visible; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  void SetText(const std::string& utf8) override { text_ = utf8; }
  void SetFont(const TFontDesc& font) override { font_ = font; }
  void SetColor(TColor color) override { color_ = color; }
  void SetFocus() override;
  bool Focused() const override;
  // Counted only; nothing is painted in answer.
  void Invalidate() override { ++invalidations_; }
  void Update() override { ++updates_; }
  void SetScrollInfo(TScrollBarKind kind, const TScrollInfo& info) override;
  // The client area is the full width, with no border or scroll bar taken off.
  int ClientWidth() const override { return width_; }
  int ClientHeight() const override { return height_; }

  // Not owned. The constructor and destructor both reach into it.
  TTestBackend* backend_;
  TTestControl* parent_;
  // Kept for tests; the control itself never calls it.
  TControlSink* sink_;
  std::string kind_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = false;
  bool enabled_ = true;
  std::string text_;
  TFontDesc font_;
  TColor color_ = 0;
  int invalidations_ = 0;
  int updates_ = 0;
  TScrollInfo vertical_, horizontal_;
};

// The cell editor's stand-in: a text the test types into.
class TTestEdit : public TNativeEdit {
 public:
  TTestEdit(class TTestBackend* backend, TControlSink* sink);
  ~TTestEdit() override;
  // Stored as edges: left 10, top 20, width 30, height 40 becomes {10, 20, 40, 60}.
  void SetBounds(int left, int top, int width, int height) override {
    bounds_ = {left, top, left + width, top + height};
  }
  void SetVisible(bool visible) override { visible_ = visible; }
  void SetEnabled(bool) override {}
  // Drops the selection and does not call the change handler, so only Type reports a change.
  void SetText(const std::string& utf8) override { text_ = utf8, selected_ = false; }
  void SetFont(const TFontDesc&) override {}
  void SetColor(TColor) override {}
  void SetFocus() override;
  bool Focused() const override;
  void Invalidate() override {}
  void Update() override {}
  std::string Text() const override { return text_; }
  // The selection is all or nothing; there is no partial range or caret.
  void SelectAll() override { selected_ = true; }
  // Replaces the earlier handler; an empty one turns reporting off.
  void SetOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  // What a user's typing does: replaces a selected text, else appends.
  void Type(const std::string& utf8);

  TTestBackend* backend_;
  TControlSink* sink_;
  TRect bounds_;
  bool visible_ = false;
  bool selected_ = false;
  std::string text_;
  std::function<void()> onChange_;
};

// Records what a form asks of its native window. Visibility follows Show and Hide only, since
// SetVisible does nothing here.
class TTestWindow : public TNativeWindow {
 public:
  TTestWindow(TTestBackend* backend, TWindowSink* sink);
  ~TTestWindow() override;
  void SetBounds(int left, int top, int width, int height) override;
  void SetVisible(bool) override {}
  void SetEnabled(bool) override {}
  void SetText(const std::string& utf8) override { caption_ = utf8; }
  void SetFont(const TFontDesc& font) override { font_ = font; }
  void SetColor(TColor color) override { color_ = color; }
  void SetFocus() override;
  bool Focused() const override;
  void Invalidate() override {}
  void Update() override {}
  void SetBorder(TBorderStyle style, TBorderIcons icons) override {
    style_ = style, icons_ = icons;
  }
  void Show() override;
  // Leaves no log entry, unlike Show.
  void Hide() override { shown_ = false; }
  // No method of the window clears this flag again, Show included.
  void Minimize() override { minimized_ = true; }
  bool Minimized() const override { return minimized_; }
  void ClearFocus() override;

  TTestBackend* backend_;
  TWindowSink* sink_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  std::string caption_;
  TFontDesc font_;
  TColor color_ = 0;
  TBorderStyle style_ = TBorderStyle::bsSizeable;
  TBorderIcons icons_;
  bool shown_ = false;
  bool minimized_ = false;
};

// One recorded message box, with the arguments as the caller passed them.
struct TShownBox {
  std::string text, caption;
  unsigned flags;
};

class TTestBackend : public TBackend {
 public:
  TTestBackend();
  ~TTestBackend() override;

  std::unique_ptr<TNativeWindow> CreateWindow(TControlSink* input, TWindowSink* sink) override;
  std::unique_ptr<TNativeControl> CreateButton(TNativeControl* parent, TControlSink* sink) override;
  std::unique_ptr<TNativeCustomControl> CreateCustomControl(TNativeControl* parent,
                                                            TControlSink* sink) override;
  std::unique_ptr<TNativeEdit> CreateEdit(TNativeControl* parent, TControlSink* sink) override;
  // Read at the time of the call, so a test must change the setting before it creates the form.
  int ScreenPixelsPerInch() override { return pixelsPerInch; }
  // "0" and "Wg" are textHeight high; every character is charWidth wide.
  int TextHeight(const TFontDesc& font, const std::string& utf8) override { return textHeight; }
  // Counts the bytes of the UTF-8 text: "abc" is 18 wide at the default 6, and a two-byte
  // character counts as two.
  int TextWidth(const TFontDesc& font, const std::string& utf8) override {
    return charWidth * static_cast<int>(utf8.size());
  }
  int MessageBox(TNativeWindow* owner, const std::string& text, const std::string& caption,
                 unsigned flags) override;
  bool PasswordBox(TNativeWindow* owner, const std::string& caption, const std::string& prompt,
                   std::string* password) override;
  void SetApplicationTitle(const std::string& utf8) override { applicationTitle = utf8; }
  // Only queues the work. It runs when RunLoop or ProcessMessages is called, which lets a test
  // look at the state in between.
  void Post(std::function<void()> work) override { queue.push_back(std::move(work)); }
  void RunLoop() override;
  // The item being run still finishes; RunLoop looks at the flag before taking the next one.
  void QuitLoop() override { quit_ = true; }
  void ProcessMessages() override;
  // Stored in a public member, so a test can play the end of the session by calling it.
  void SetSessionEndHandler(std::function<void()> handler) override {
    sessionEnd = std::move(handler);
  }

  // Settings a test may change.
  int pixelsPerInch = 96;
  int textHeight = 13;
  int charWidth = 6;
  // Returned for each message box until the test changes it.
  int messageBoxAnswer = 1;
  std::string passwordAnswer;
  // By default a password box counts as refused.
  bool passwordOk = false;

  // What happened.
  std::vector<TShownBox> boxes;
  std::vector<std::string> passwordCaptions;
  std::string applicationTitle;
  // Work in the order it was posted; a test may also check its size to see whether something was
  // posted.
  std::deque<std::function<void()>> queue;
  std::vector<std::string> log;  // "show", "quit-taken", ... in order
  std::function<void()> sessionEnd;
  std::vector<TTestControl*> controls;
  std::vector<TTestWindow*> windows;
  std::vector<TTestEdit*> edits;
  void* focus = nullptr;  // a TTestControl* or TTestWindow*

 private:
  bool quit_ = false;
};

// Installs a fresh test backend for the life of the object.
class TTestBackendScope {
 public:
  // Must exist before the first component asks for a backend. The test fixture declares it ahead
  // of the application, so it is also destroyed after it.
  TTestBackendScope() { SetBackend(&backend); }
  // Runs before the member below is destroyed, so the global pointer never refers to a dead
  // backend.
  ~TTestBackendScope() { SetBackend(nullptr); }
  TTestBackend backend;
};
