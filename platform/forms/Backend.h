// The toolkit backend: the small set of native services the windowing
// components need (windows, buttons, a custom-painted control with scroll
// bars, an edit control, font metrics, modal boxes, the event loop).
//
// Every behaviour (keys, clicks, focus, scaling, ...) lives in the portable
// components; a backend only creates native things, paints what it is told
// and forwards raw input to the sink it was given. A backend never lets an
// exception of a sink escape into the toolkit: sinks are noexcept by contract
// (the portable side catches and shows errors itself).
//
// Ownership: a peer is owned by the portable control that created it. A
// sink must outlive its peer. Single-threaded: GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Graphics.h"
#include "Keys.h"

class TNativeControl;

// Raw input and notifications the backend reports for one native control.
class TControlSink {
 public:
  virtual ~TControlSink() = default;
  virtual void PeerMouseDown(TMouseButton button, TShiftState shift, int x, int y) noexcept = 0;
  virtual void PeerMouseUp(TMouseButton button, TShiftState shift, int x, int y) noexcept = 0;
  virtual void PeerMouseMove(TShiftState shift, int x, int y) noexcept = 0;
  virtual void PeerMouseWheel(TShiftState shift, int delta) noexcept = 0;
  virtual void PeerKeyDown(uint16_t key, TShiftState shift) noexcept = 0;
  virtual void PeerKeyUp(uint16_t key, TShiftState shift) noexcept = 0;
  // Text typed, UTF-8 (one character or an input method's composition).
  virtual void PeerKeyPress(const std::string& text) noexcept = 0;
  // Only for custom-painted controls.
  virtual void PeerPaint(TCanvas& canvas) noexcept = 0;
  virtual void PeerScroll(TScrollBarKind kind, TScrollCode code, int pos) noexcept = 0;
  virtual void PeerResize(int clientWidth, int clientHeight) noexcept = 0;
};

// What a top-level window reports besides raw input.
class TWindowSink {
 public:
  virtual ~TWindowSink() = default;
  // The close box, Close in the system menu or the window manager asked the
  // window to close. The backend itself never closes the window.
  virtual void PeerCloseRequest() noexcept = 0;
  virtual void PeerActivate() noexcept = 0;
  virtual void PeerDeactivate() noexcept = 0;
};

class TNativeControl {
 public:
  virtual ~TNativeControl() = default;
  // Position and size relative to the parent's client area; for a window,
  // the client area on the screen.
  virtual void SetBounds(int left, int top, int width, int height) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetText(const std::string& utf8) = 0;
  virtual void SetFont(const TFontDesc& font) = 0;
  virtual void SetColor(TColor color) = 0;
  virtual void SetFocus() = 0;
  virtual bool Focused() const = 0;
  virtual void Invalidate() = 0;
  // Paints now if anything is invalid, without returning to the event loop.
  virtual void Update() = 0;
};

enum class TScrollBarVisibility { Hidden, Shown };

struct TScrollInfo {
  int min = 0;
  int max = 0;
  int page = 1;
  int pos = 0;
  bool visible = false;
};

// A custom-painted control with optional scroll bars (the grid).
class TNativeCustomControl : public TNativeControl {
 public:
  virtual void SetScrollInfo(TScrollBarKind kind, const TScrollInfo& info) = 0;
  // The area inside the scroll bars.
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
};

// A single-line edit control placed over a cell (the grid's cell editor).
// Keys it does not use itself go to the sink it was made with; it takes
// the keyboard (and input methods) while the owner's focus is on it.
class TNativeEdit : public TNativeControl {
 public:
  virtual std::string Text() const = 0;
  virtual void SelectAll() = 0;
  // Called after the user changed the text (typing, pasting, an input
  // method's commit); not after SetText.
  virtual void SetOnChange(std::function<void()> onChange) = 0;
};

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

struct TBorderIcons {
  bool systemMenu = true;
  bool minimize = true;
  bool maximize = true;
};

class TNativeWindow : public TNativeControl {
 public:
  virtual void SetBorder(TBorderStyle style, TBorderIcons icons) = 0;
  // Shows the window at its place and size (or hides it).
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimize() = 0;
  virtual bool Minimized() const = 0;
  // Moves the keyboard focus to the window itself (no control has it).
  virtual void ClearFocus() = 0;
};

// Modal box button sets and icons (the values of the "A" function's flags).
class TBackend {
 public:
  virtual ~TBackend() = default;

  virtual std::unique_ptr<TNativeWindow> CreateWindow(TControlSink* input, TWindowSink* sink) = 0;
  virtual std::unique_ptr<TNativeControl> CreateButton(TNativeControl* parent, TControlSink* sink) = 0;
  virtual std::unique_ptr<TNativeCustomControl> CreateCustomControl(TNativeControl* parent,
                                                                    TControlSink* sink) = 0;
  virtual std::unique_ptr<TNativeEdit> CreateEdit(TNativeControl* parent, TControlSink* sink) = 0;

  virtual int ScreenPixelsPerInch() = 0;
  virtual int TextHeight(const TFontDesc& font, const std::string& utf8) = 0;
  virtual int TextWidth(const TFontDesc& font, const std::string& utf8) = 0;

  // A modal message box; flags as MessageBoxA takes them. Returns IDOK or
  // IDCANCEL.
  virtual int MessageBox(TNativeWindow* owner, const std::string& text, const std::string& caption,
                         unsigned flags) = 0;
  // A modal password prompt. On OK stores the typed text and returns true.
  virtual bool PasswordBox(TNativeWindow* owner, const std::string& caption,
                           const std::string& prompt, std::string* password) = 0;

  // The name under which the desktop groups the program's windows.
  virtual void SetApplicationTitle(const std::string& utf8) = 0;

  // Queues work behind everything already queued.
  virtual void Post(std::function<void()> work) = 0;
  // Runs the event loop until QuitLoop is called from inside it.
  virtual void RunLoop() = 0;
  virtual void QuitLoop() = 0;
  // Handles whatever is queued now, then returns.
  virtual void ProcessMessages() = 0;
  // Called when the desktop session ends (log off, shut down).
  virtual void SetSessionEndHandler(std::function<void()> handler) = 0;
};

// The backend every component uses. Set once at platform start.
TBackend& Backend();
void SetBackend(TBackend* backend);
