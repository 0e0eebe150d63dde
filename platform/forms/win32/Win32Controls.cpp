// Top-level windows, buttons and the cell editor as Win32 windows. None of
// them takes the focus or acts on a key by itself: focus moves, Tab and
// every click rule are the portable components', which get the raw input.
#include "Win32Internal.h"

namespace {

constexpr wchar_t kPeerProp[] = L"RenumeroPeer";

TMouseButton ButtonOf(UINT msg) {
  switch (msg) {
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
      return TMouseButton::mbRight;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
      return TMouseButton::mbMiddle;
    default:
      return TMouseButton::mbLeft;
  }
}

// ---- the top-level window ---------------------------------------------------

class Win32Window : public Win32Peer<TNativeWindow> {
 public:
  Win32Window(TControlSink* input, TWindowSink* sink) : input_(input), sink_(sink) {
    // Owned by the application window: the task bar shows that one (titled
    // with the application title), never a button of the form's own.
    hwnd_ = CreateWindowExW(0, FormClass(), L"", Style(), CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                            ApplicationWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
    SetPropW(hwnd_, kPeerProp, this);
  }
  ~Win32Window() override {
    if (hwnd_ != nullptr) RemovePropW(hwnd_, kPeerProp);
  }

  void SetBounds(int left, int top, int width, int height) override {
    // The place is the frame's, the size the client area's.
    left_ = left, top_ = top, width_ = width, height_ = height;
    Place();
  }
  void SetVisible(bool) override {}
  bool Focused() const override { return GetFocus() == hwnd_; }
  void SetColor(TColor color) override {
    color_ = color;
    InvalidateRect(hwnd_, nullptr, TRUE);
  }
  void SetBorder(TBorderStyle style, TBorderIcons icons) override {
    style_ = style;
    icons_ = icons;
    SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(Style()));
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, static_cast<LONG_PTR>(ExStyle()));
    // Without a sizing frame or a maximise box the system menu offers
    // neither Size nor Maximize.
    GetSystemMenu(hwnd_, TRUE);
    HMENU menu = GetSystemMenu(hwnd_, FALSE);
    if (menu != nullptr) {
      if (!Sizeable()) DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
      if (!Maximizable()) DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
      if (!Maximizable() && !icons_.minimize) DeleteMenu(menu, SC_RESTORE, MF_BYCOMMAND);
      if (!icons_.minimize || style_ == TBorderStyle::bsDialog)
        DeleteMenu(menu, SC_MINIMIZE, MF_BYCOMMAND);
    }
    Place();
  }
  void Show() override {
    ShowWindow(ApplicationWindow(), SW_SHOWNOACTIVATE);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    // The main window is the active one when it appears.
    SetForegroundWindow(hwnd_);
    SetActiveWindow(hwnd_);
    UpdateWindow(hwnd_);
  }
  void Hide() override { ShowWindow(hwnd_, SW_HIDE); }
  void Minimize() override { MinimizeApplication(); }
  bool Minimized() const override { return ApplicationMinimized() || IsIconic(hwnd_); }
  void ClearFocus() override { ::SetFocus(hwnd_); }

  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_CLOSE:
        // The portable form decides; the window only goes when it is hidden.
        sink_->PeerCloseRequest();
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
          sink_->PeerDeactivate();
        } else if (!IsIconic(hwnd_)) {
          // The form puts the focus where it belongs; the window itself
          // takes it when no control does.
          sink_->PeerActivate();
          HWND focus = GetFocus();
          if (focus != hwnd_ && !IsChild(hwnd_, focus)) ::SetFocus(hwnd_);
        }
        return 0;
      case WM_SYSCOMMAND:
        // Minimising the main window minimises the whole application to its
        // task-bar button.
        if ((wParam & 0xFFF0) == SC_MINIMIZE) {
          MinimizeApplication();
          return 0;
        }
        break;
      case WM_ERASEBKGND: {
        RECT rc;
        GetClientRect(hwnd_, &rc);
        HBRUSH brush = CreateSolidBrush(ToColorRef(color_));
        FillRect(reinterpret_cast<HDC>(wParam), &rc, brush);
        DeleteObject(brush);
        return 1;
      }
      case WM_KEYDOWN:
      case WM_KEYUP:
      case WM_CHAR:
        ForwardInput(hwnd_, msg, wParam, lParam, input_);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }

 private:
  bool Sizeable() const {
    return style_ == TBorderStyle::bsSizeable || style_ == TBorderStyle::bsSizeToolWin;
  }
  bool Maximizable() const {
    return icons_.systemMenu && icons_.maximize &&
           (style_ == TBorderStyle::bsSizeable || style_ == TBorderStyle::bsSingle);
  }
  DWORD Style() const {
    DWORD s = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    switch (style_) {
      case TBorderStyle::bsNone:
        s |= WS_POPUP;
        break;
      case TBorderStyle::bsSingle:
      case TBorderStyle::bsToolWindow:
        s |= WS_CAPTION | WS_BORDER;
        break;
      case TBorderStyle::bsSizeable:
      case TBorderStyle::bsSizeToolWin:
        s |= WS_CAPTION | WS_THICKFRAME;
        break;
      case TBorderStyle::bsDialog:
        s |= WS_CAPTION | WS_DLGFRAME;
        break;
    }
    if (style_ != TBorderStyle::bsNone && icons_.systemMenu) {
      s |= WS_SYSMENU;
      if (icons_.minimize && style_ != TBorderStyle::bsDialog) s |= WS_MINIMIZEBOX;
      if (Maximizable()) s |= WS_MAXIMIZEBOX;
    }
    return s;
  }
  DWORD ExStyle() const {
    switch (style_) {
      case TBorderStyle::bsDialog:
        return WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
      case TBorderStyle::bsToolWindow:
      case TBorderStyle::bsSizeToolWin:
        return WS_EX_TOOLWINDOW;
      case TBorderStyle::bsNone:
        return 0;
      default:
        return WS_EX_WINDOWEDGE;
    }
  }
  void Place() {
    RECT rc{0, 0, width_, height_};
    AdjustWindowRectEx(&rc, Style(), FALSE, ExStyle());
    SetWindowPos(hwnd_, nullptr, left_, top_, rc.right - rc.left, rc.bottom - rc.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }

  TControlSink* input_;
  TWindowSink* sink_;
  TBorderStyle style_ = TBorderStyle::bsSizeable;
  TBorderIcons icons_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (auto* window = static_cast<Win32Window*>(GetPropW(hwnd, kPeerProp)))
    return window->Handle(msg, wParam, lParam);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// ---- the button ---------------------------------------------------------------

class Win32Button : public Win32Peer<TNativeControl> {
 public:
  Win32Button(HWND parent, TControlSink* sink) : sink_(sink) {
    hwnd_ = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | BS_PUSHBUTTON, 0, 0, 0, 0, parent,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
    SetPropW(hwnd_, kPeerProp, this);
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Button::Proc)));
  }
  ~Win32Button() override {
    if (hwnd_ != nullptr) {
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
      RemovePropW(hwnd_, kPeerProp);
    }
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Win32Button*>(GetPropW(hwnd, kPeerProp));
    return self->Handle(msg, wParam, lParam);
  }
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
        // The pressed look is the button's; the click is the portable
        // button's, which gets the press and the release wherever it is.
        SendMessageW(hwnd_, BM_SETSTATE, TRUE, 0);
        SetCapture(hwnd_);
        break;
      case WM_LBUTTONUP:
        SendMessageW(hwnd_, BM_SETSTATE, FALSE, 0);
        if (GetCapture() == hwnd_) ReleaseCapture();
        break;
      case WM_MOUSEMOVE:
        // The hover look is the button's own.
        ForwardInput(hwnd_, msg, wParam, lParam, sink_);
        return CallWindowProcW(previous_, hwnd_, msg, wParam, lParam);
      default:
        break;
    }
    if (ForwardInput(hwnd_, msg, wParam, lParam, sink_)) return 0;
    return CallWindowProcW(previous_, hwnd_, msg, wParam, lParam);
  }

  TControlSink* sink_;
  WNDPROC previous_ = nullptr;
};

// ---- the cell editor ----------------------------------------------------------

class Win32Edit : public Win32Peer<TNativeEdit> {
 public:
  Win32Edit(HWND parent, TControlSink* sink) : sink_(sink) {
    hwnd_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_AUTOHSCROLL | ES_LEFT, 0, 0, 0, 0,
                            parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetPropW(hwnd_, kPeerProp, this);
    previous_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Edit::Proc)));
  }
  ~Win32Edit() override {
    if (hwnd_ != nullptr) {
      if (GetFocus() == hwnd_) ::SetFocus(GetParent(hwnd_));
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
      RemovePropW(hwnd_, kPeerProp);
    }
  }

  std::string Text() const override {
    int n = GetWindowTextLengthW(hwnd_);
    std::wstring wide(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(hwnd_, wide.data(), n + 1);
    wide.resize(static_cast<size_t>(n > 0 ? n : 0));
    return Narrow(wide);
  }
  void SetText(const std::string& utf8) override {
    applying_ = true;
    SetWindowTextW(hwnd_, Widen(utf8).c_str());
    applying_ = false;
    // The caret after the text, where typing goes on.
    int end = GetWindowTextLengthW(hwnd_);
    SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(end), end);
  }
  void SelectAll() override { SendMessageW(hwnd_, EM_SETSEL, 0, -1); }
  void SetOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  void SetVisible(bool visible) override {
    // While shown, the editor takes the keyboard (and the input method)
    // whenever its owner has it; hidden, it gives the keyboard back.
    HWND owner = GetParent(hwnd_);
    bool ownerFocused = GetFocus() == owner || GetFocus() == hwnd_;
    ShowWindow(hwnd_, visible ? SW_SHOWNA : SW_HIDE);
    if (ownerFocused) ::SetFocus(visible ? hwnd_ : owner);
  }
  void SetFocus() override {
    if (IsWindowVisible(hwnd_)) ::SetFocus(hwnd_);
  }
  bool Focused() const override { return GetFocus() == hwnd_; }

  // The owner reports EN_CHANGE here.
  void Changed() {
    if (!applying_ && onChange_) onChange_();
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Win32Edit*>(GetPropW(hwnd, kPeerProp));
    return self->Handle(msg, wParam, lParam);
  }
  static bool OwnersKey(WPARAM vk, bool ctrl) {
    // Keys that move between cells, end the edit or act on the record
    // belong to the owner.
    switch (vk) {
      case VK_TAB:
      case VK_RETURN:
      case VK_ESCAPE:
      case VK_UP:
      case VK_DOWN:
      case VK_PRIOR:
      case VK_NEXT:
      case VK_F2:
      case VK_F4:
      case VK_INSERT:
        return true;
      case VK_DELETE:
      case VK_HOME:
      case VK_END:
        return ctrl;
      default:
        return false;
    }
  }
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_KEYDOWN: {
        TShiftState shift = KeyShift();
        if (OwnersKey(wParam, Has(shift, ssCtrl))) {
          sink_->PeerKeyDown(static_cast<uint16_t>(wParam), shift);
          return 0;
        }
        break;
      }
      case WM_CHAR:
        // Their characters would only make the edit beep.
        if (wParam == L'\t' || wParam == L'\r' || wParam == L'\n' || wParam == 0x1B) return 0;
        break;
      case WM_GETDLGCODE:
        return DLGC_WANTALLKEYS | DLGC_WANTCHARS | DLGC_HASSETSEL;
      default:
        break;
    }
    return CallWindowProcW(previous_, hwnd_, msg, wParam, lParam);
  }

  TControlSink* sink_;
  WNDPROC previous_ = nullptr;
  bool applying_ = false;
  std::function<void()> onChange_;
};

void RegisterOnce(const wchar_t* name, WNDPROC proc, UINT style, HBRUSH background) {
  WNDCLASSEXW wc{};
  if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc)) return;
  wc.cbSize = sizeof wc;
  wc.style = style;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  if (wc.hIcon == nullptr)
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = background;
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

}  // namespace

// ---- shared -------------------------------------------------------------------

bool ForwardInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, TControlSink* sink) {
  switch (msg) {
    case WM_KEYDOWN:
      sink->PeerKeyDown(static_cast<uint16_t>(wParam), KeyShift());
      return true;
    case WM_KEYUP:
      sink->PeerKeyUp(static_cast<uint16_t>(wParam), KeyShift());
      return true;
    case WM_CHAR: {
      // UTF-16 units; a surrogate pair arrives in two messages.
      static wchar_t high = 0;
      auto unit = static_cast<wchar_t>(wParam);
      if (unit >= 0xD800 && unit < 0xDC00) {
        high = unit;
        return true;
      }
      std::wstring text;
      if (unit >= 0xDC00 && unit < 0xE000 && high != 0) text += high;
      high = 0;
      text += unit;
      // Control characters and those typed with Ctrl or Alt are no text.
      TShiftState shift = KeyShift();
      if (unit >= 0x20 && unit != 0x7F && !Has(shift, ssCtrl) && !Has(shift, ssAlt))
        sink->PeerKeyPress(Narrow(text));
      return true;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK: {
      TShiftState s = MouseShift(wParam);
      if (msg == WM_LBUTTONDBLCLK || msg == WM_RBUTTONDBLCLK || msg == WM_MBUTTONDBLCLK)
        s = s | ssDouble;
      sink->PeerMouseDown(ButtonOf(msg), s, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return true;
    }
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      sink->PeerMouseUp(ButtonOf(msg), MouseShift(wParam), GET_X_LPARAM(lParam),
                        GET_Y_LPARAM(lParam));
      return true;
    case WM_MOUSEMOVE:
      sink->PeerMouseMove(MouseShift(wParam), GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return true;
    case WM_MOUSEWHEEL:
      sink->PeerMouseWheel(MouseShift(GET_KEYSTATE_WPARAM(wParam)), GET_WHEEL_DELTA_WPARAM(wParam));
      return true;
    default:
      return false;
  }
}

const wchar_t* FormClass() {
  static const wchar_t* name = [] {
    RegisterOnce(L"RenumeroForm", &FormProc, CS_DBLCLKS, nullptr);
    return L"RenumeroForm";
  }();
  return name;
}

void NotifyEditChanged(HWND edit) {
  if (auto* peer = static_cast<Win32Edit*>(GetPropW(edit, kPeerProp))) peer->Changed();
}

void RegisterWindowClass(const wchar_t* name, WNDPROC proc, UINT style) {
  RegisterOnce(name, proc, style, nullptr);
}

HWND HwndOf(TNativeControl* control) {
  if (control == nullptr) return nullptr;
  if (auto* w = dynamic_cast<Win32Peer<TNativeWindow>*>(control)) return w->Hwnd();
  if (auto* b = dynamic_cast<Win32Peer<TNativeControl>*>(control)) return b->Hwnd();
  if (auto* c = dynamic_cast<Win32Peer<TNativeCustomControl>*>(control)) return c->Hwnd();
  if (auto* e = dynamic_cast<Win32Peer<TNativeEdit>*>(control)) return e->Hwnd();
  return nullptr;
}

std::unique_ptr<TNativeWindow> MakeWin32Window(TControlSink* input, TWindowSink* sink) {
  return std::make_unique<Win32Window>(input, sink);
}

std::unique_ptr<TNativeControl> MakeWin32Button(TNativeControl* parent, TControlSink* sink) {
  return std::make_unique<Win32Button>(HwndOf(parent), sink);
}

std::unique_ptr<TNativeEdit> MakeWin32Edit(TNativeControl* parent, TControlSink* sink) {
  // Over a custom control the editor is its child, in the coordinates the
  // control paints in (its client area, inside the scroll bars).
  return std::make_unique<Win32Edit>(HwndOf(parent), sink);
}
