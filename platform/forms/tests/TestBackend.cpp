#include "TestBackend.h"

#include <algorithm>

TTestControl::TTestControl(TTestBackend* backend, TTestControl* parent, TControlSink* sink, std::string kind)
    : backend_(backend), parent_(parent), sink_(sink), kind_(std::move(kind)) {
  backend_->controls.push_back(this);
}

// Leaves no dangling pointer in the backend's list or focus. The backend must therefore outlive
// its controls.
TTestControl::~TTestControl() {
  auto& list = backend_->controls;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (backend_->focus == this) backend_->focus = nullptr;
}

void TTestControl::SetBounds(int left, int top, int width, int height) {
  left_ = left, top_ = top, width_ = width, height_ = height;
}

// Moves the shared pointer only; no sink hears of the change.
void TTestControl::SetFocus() { backend_->focus = this; }
bool TTestControl::Focused() const { return backend_->focus == this; }

void TTestControl::SetScrollInfo(TScrollBarKind kind, const TScrollInfo& info) {
  (kind == TScrollBarKind::sbVertical ? vertical_ : horizontal_) = info;
}

TTestWindow::TTestWindow(TTestBackend* backend, TWindowSink* sink) : backend_(backend), sink_(sink) {
  backend_->windows.push_back(this);
}

TTestWindow::~TTestWindow() {
  auto& list = backend_->windows;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (backend_->focus == this) backend_->focus = nullptr;
}

void TTestWindow::SetBounds(int left, int top, int width, int height) {
  left_ = left, top_ = top, width_ = width, height_ = height;
}

void TTestWindow::SetFocus() { backend_->focus = this; }
bool TTestWindow::Focused() const { return backend_->focus == this; }
// Clearing the focus gives it to the window itself, so the pointer becomes the window and not
// null.
void TTestWindow::ClearFocus() { backend_->focus = this; }

void TTestWindow::Show() {
  shown_ = true;
  backend_->log.push_back("show " + caption_);
}

TTestBackend::TTestBackend() = default;
TTestBackend::~TTestBackend() = default;

std::unique_ptr<TNativeWindow> TTestBackend::CreateWindow(TControlSink*, TWindowSink* sink) {
  return std::make_unique<TTestWindow>(this, sink);
}

std::unique_ptr<TNativeControl> TTestBackend::CreateButton(TNativeControl* parent, TControlSink* sink) {
  return std::make_unique<TTestControl>(this, nullptr, sink, "button");
}

std::unique_ptr<TNativeCustomControl> TTestBackend::CreateCustomControl(TNativeControl* parent,
                                                                        TControlSink* sink) {
  return std::make_unique<TTestControl>(this, nullptr, sink, "custom");
}

std::unique_ptr<TNativeEdit> TTestBackend::CreateEdit(TNativeControl*, TControlSink* sink) {
  return std::make_unique<TTestEdit>(this, sink);
}

TTestEdit::TTestEdit(TTestBackend* backend, TControlSink* sink) : backend_(backend), sink_(sink) {
  backend_->edits.push_back(this);
}

TTestEdit::~TTestEdit() {
  auto& list = backend_->edits;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (backend_->focus == this) backend_->focus = nullptr;
}

void TTestEdit::SetFocus() { backend_->focus = this; }
bool TTestEdit::Focused() const { return backend_->focus == this; }

// With "ab" selected, typing "c" gives "c"; typing "d" next gives "cd", as the selection is gone.
// The change handler runs last and sees the new text.
void TTestEdit::Type(const std::string& utf8) {
  text_ = selected_ ? utf8 : text_ + utf8;
  selected_ = false;
  if (onChange_) onChange_();
}

// Returns at once with the answer the test has set, so nothing blocks.
int TTestBackend::MessageBox(TNativeWindow*, const std::string& text, const std::string& caption,
                             unsigned flags) {
  boxes.push_back({text, caption, flags});
  log.push_back("box " + text);
  return messageBoxAnswer;
}

bool TTestBackend::PasswordBox(TNativeWindow*, const std::string& caption, const std::string&,
                               std::string* password) {
  passwordCaptions.push_back(caption);
  // On a refusal the caller's string is left untouched.
  if (passwordOk) *password = passwordAnswer;
  return passwordOk;
}

// Clears an earlier quit on entry and, unlike a real loop, ends when the queue is empty, so a test
// cannot hang waiting for input. The last log entry tells which of the two ended it.
void TTestBackend::RunLoop() {
  quit_ = false;
  log.push_back("loop");
  while (!quit_ && !queue.empty()) {
    // The item leaves the queue before it runs, since the work may post more or run the queue
    // itself.
    auto work = std::move(queue.front());
    queue.pop_front();
    work();
  }
  log.push_back(quit_ ? "loop ended by quit" : "loop ran dry");
}

void TTestBackend::ProcessMessages() {
  // The count is taken first, so work posted meanwhile waits for the next call: with two items
  // queued, a third posted by the first stays behind. The check for an empty queue covers items
  // that drain it themselves.
  size_t n = queue.size();
  for (size_t i = 0; i < n && !queue.empty(); ++i) {
    auto work = std::move(queue.front());
    queue.pop_front();
    work();
  }
}
