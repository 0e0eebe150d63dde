// Shared pieces of the Win32 backend. The portable headers come first:
// their key and box constants carry the same values as the system's, and
// the system's CreateWindow and MessageBox macros must not rename the
// backend interface's members.
#pragma once

#include "Backend.h"
#include "Graphics.h"
#include "Keys.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef CreateWindow
#undef MessageBox
// These need <windows.h> before them.
#include <commctrl.h>
#include <windowsx.h>

#include <functional>
#include <memory>
#include <string>

#include "Win32Text.h"

COLORREF ToColorRef(TColor color);
// A GDI font for a description, made once and kept for the process: the
// program uses a handful of fonts.
HFONT FontFor(const TFontDesc& font);
TShiftState KeyShift();
TShiftState MouseShift(WPARAM wParam);

// Paints through the sink into dc, on a GDI canvas.
void PaintWithCanvas(HDC dc, TControlSink* sink);

// The form's window class, registered on first use.
const wchar_t* FormClass();

// Registers a window class of the program once (its icon, the arrow).
void RegisterWindowClass(const wchar_t* name, WNDPROC proc, UINT style);
// A cell editor (child of hwnd's custom control) reports a user's change.
void NotifyEditChanged(HWND edit);

// The native window of a peer made by this backend (null for null).
HWND HwndOf(TNativeControl* control);
// The hidden application window every form is owned by.
HWND ApplicationWindow();
// Asks the backend's application window to minimise the whole program.
void MinimizeApplication();
bool ApplicationMinimized();

std::unique_ptr<TNativeWindow> MakeWin32Window(TControlSink* input, TWindowSink* sink);
std::unique_ptr<TNativeControl> MakeWin32Button(TNativeControl* parent, TControlSink* sink);
std::unique_ptr<TNativeCustomControl> MakeWin32Custom(TNativeControl* parent, TControlSink* sink);
std::unique_ptr<TNativeEdit> MakeWin32Edit(TNativeControl* parent, TControlSink* sink);

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, unsigned flags);
bool ShowPasswordBox(HWND owner, const std::string& caption, const std::string& prompt,
                     std::string* password);

// Forwards raw mouse and keyboard messages of a window to its sink; true
// when the message was one of them (the caller returns 0 then).
bool ForwardInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, TControlSink* sink);

// The common part of every peer: the window and the plain settings.
template <class Base>
class Win32Peer : public Base {
 public:
  ~Win32Peer() override {
    if (hwnd_ != nullptr) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      DestroyWindow(hwnd_);
    }
  }
  void SetBounds(int left, int top, int width, int height) override {
    SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void SetVisible(bool visible) override { ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE); }
  void SetEnabled(bool enabled) override { EnableWindow(hwnd_, enabled ? TRUE : FALSE); }
  void SetText(const std::string& utf8) override { SetWindowTextW(hwnd_, Widen(utf8).c_str()); }
  void SetFont(const TFontDesc& font) override {
    font_ = font;
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(font)), TRUE);
  }
  void SetColor(TColor color) override {
    color_ = color;
    InvalidateRect(hwnd_, nullptr, TRUE);
  }
  void SetFocus() override { ::SetFocus(hwnd_); }
  bool Focused() const override {
    HWND focus = GetFocus();
    return focus != nullptr && (focus == hwnd_ || IsChild(hwnd_, focus));
  }
  void Invalidate() override { InvalidateRect(hwnd_, nullptr, FALSE); }
  void Update() override { UpdateWindow(hwnd_); }
  HWND Hwnd() const { return hwnd_; }

 protected:
  HWND hwnd_ = nullptr;
  TFontDesc font_;
  TColor color_ = clBtnFace;
};
