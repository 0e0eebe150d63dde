// The custom-painted control with its scroll bars (the grid): painted in
// full into an off-screen bitmap and copied to the screen in one go, so a
// walk that repaints at every record does not flicker. Scroll positions are
// 32-bit: while the thumb is dragged the position comes from the scroll
// bar's track position, not from the message's 16 bits.
#include "Win32Internal.h"

namespace {

constexpr wchar_t kGridClass[] = L"RenumeroGrid";
constexpr wchar_t kPeerProp[] = L"RenumeroGridPeer";

// Sets *known to false for a code outside the table; the scEndScroll returned with it is only a
// filler, and Scroll drops the message.
TScrollCode ToScrollCode(WORD code, bool* known) {
  *known = true;
  switch (code) {
    case SB_LINEUP:
      return TScrollCode::scLineUp;
    case SB_LINEDOWN:
      return TScrollCode::scLineDown;
    case SB_PAGEUP:
      return TScrollCode::scPageUp;
    case SB_PAGEDOWN:
      return TScrollCode::scPageDown;
    case SB_THUMBPOSITION:
      return TScrollCode::scPosition;
    case SB_THUMBTRACK:
      return TScrollCode::scTrack;
    case SB_TOP:
      return TScrollCode::scTop;
    case SB_BOTTOM:
      return TScrollCode::scBottom;
    case SB_ENDSCROLL:
      return TScrollCode::scEndScroll;
    default:
      *known = false;
      return TScrollCode::scEndScroll;
  }
}

class Win32Custom : public Win32Peer<TNativeCustomControl> {
 public:
  Win32Custom(HWND parent, TControlSink* sink) : sink_(sink) {
    // The static initialiser runs once per process, so later grids reuse the registered class; the
    // comma expression supplies the bool.
    static bool registered =
        (RegisterWindowClass(kGridClass, &Win32Custom::Proc, CS_DBLCLKS), true);
    (void)registered;
    color_ = clWindow;
    hwnd_ = CreateWindowExW(WS_EX_CLIENTEDGE, kGridClass, L"",
                            WS_CHILD | WS_CLIPCHILDREN | WS_VSCROLL | WS_HSCROLL, 0, 0, 0, 0,
                            parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    // Proc finds its object through this property, so messages sent during CreateWindowExW, before
    // it is set, get the default handling.
    SetPropW(hwnd_, kPeerProp, this);
  }
  ~Win32Custom() override {
    // Removed before the base destructor calls DestroyWindow: the messages that call sends then go
    // to DefWindowProcW instead of a partly destroyed object.
    if (hwnd_ != nullptr) RemovePropW(hwnd_, kPeerProp);
    DropBuffer();
  }

  void SetScrollInfo(TScrollBarKind kind, const TScrollInfo& info) override {
    int bar = kind == TScrollBarKind::sbVertical ? SB_VERT : SB_HORZ;
    bool& shown = kind == TScrollBarKind::sbVertical ? verticalShown_ : horizontalShown_;
    // ShowScrollBar is called only on a change; the flags start true to match WS_VSCROLL and
    // WS_HSCROLL at creation.
    if (info.visible != shown) {
      shown = info.visible;
      ShowScrollBar(hwnd_, bar, info.visible ? TRUE : FALSE);
    }
    if (!info.visible) return;
    // The interface's max is the last position; the system's range also
    // holds the last page.
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    // SIF_DISABLENOSCROLL greys the bar when everything fits in one page, where the system would
    // otherwise hide it.
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    si.nMin = info.min;
    // With max 99 and page 10, nMax is 108, and the furthest thumb position is 108 - 10 + 1 = 99.
    // A page of 0 counts as 1, leaving nMax equal to max.
    si.nMax = info.max + std::max(1, info.page) - 1;
    si.nPage = static_cast<UINT>(std::max(1, info.page));
    si.nPos = info.pos;
    ::SetScrollInfo(hwnd_, bar, &si, TRUE);
  }
  int ClientWidth() const override {
    RECT rc;
    GetClientRect(hwnd_, &rc);
    // A client rectangle starts at 0,0, so its right edge is the width.
    return rc.right;
  }
  int ClientHeight() const override {
    RECT rc;
    GetClientRect(hwnd_, &rc);
    return rc.bottom;
  }
  void SetText(const std::string&) override {}
  void SetFocus() override {
    // With the cell editor shown, the editor takes the keyboard.
    HWND edit = ShownChild();
    ::SetFocus(edit != nullptr ? edit : hwnd_);
  }

 private:
  // IsWindowVisible also looks at the parents, so this gives null while the grid itself is hidden.
  HWND ShownChild() const {
    for (HWND c = GetWindow(hwnd_, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
      if (IsWindowVisible(c)) return c;
    return nullptr;
  }

  // The bitmap must not be selected into a DC here, or DeleteObject fails; Paint restores the old
  // one before it returns.
  void DropBuffer() {
    if (buffer_ != nullptr) DeleteObject(buffer_);
    buffer_ = nullptr;
    bufferWidth_ = bufferHeight_ = 0;
  }

  void Paint() {
    PAINTSTRUCT ps;
    HDC screen = BeginPaint(hwnd_, &ps);
    RECT rc;
    GetClientRect(hwnd_, &rc);
    if (rc.right > 0 && rc.bottom > 0) {
      // The buffer is replaced only when too small in one direction: an 800x600 bitmap serves a
      // 700x500 client, but a 900x400 client gets a new 900x400 one.
      if (buffer_ == nullptr || bufferWidth_ < rc.right || bufferHeight_ < rc.bottom) {
        DropBuffer();
        buffer_ = CreateCompatibleBitmap(screen, rc.right, rc.bottom);
        bufferWidth_ = rc.right, bufferHeight_ = rc.bottom;
      }
      HDC memory = CreateCompatibleDC(screen);
      HGDIOBJ old = SelectObject(memory, buffer_);
      HBRUSH background = CreateSolidBrush(ToColorRef(color_));
      FillRect(memory, &rc, background);
      DeleteObject(background);
      PaintWithCanvas(memory, sink_);
      // The sink has painted the whole client area, but only the invalid rectangle is copied.
      BitBlt(screen, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
             ps.rcPaint.bottom - ps.rcPaint.top, memory, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
      SelectObject(memory, old);
      DeleteDC(memory);
    }
    // BeginPaint and EndPaint run for an empty client area too; an area left invalid would bring
    // WM_PAINT again and again.
    EndPaint(hwnd_, &ps);
  }

  void Scroll(int bar, WPARAM wParam) {
    bool known = false;
    TScrollCode code = ToScrollCode(LOWORD(wParam), &known);
    if (!known) return;
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_POS | SIF_TRACKPOS;
    GetScrollInfo(hwnd_, bar, &si);
    // For the other codes this is the position before the scroll. Nothing here moves the thumb;
    // that takes a call to SetScrollInfo.
    int pos =
        code == TScrollCode::scTrack || code == TScrollCode::scPosition ? si.nTrackPos : si.nPos;
    sink_->PeerScroll(bar == SB_VERT ? TScrollBarKind::sbVertical : TScrollBarKind::sbHorizontal,
                      code, pos);
  }

  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<Win32Custom*>(GetPropW(hwnd, kPeerProp));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(msg, wParam, lParam);
  }

  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_PAINT:
        Paint();
        return 0;
      case WM_ERASEBKGND:
        // Nonzero claims the background is erased; Paint fills it in the buffer.
        return 1;
      case WM_SIZE:
        sink_->PeerResize(LOWORD(lParam), HIWORD(lParam));
        return 0;
      case WM_VSCROLL:
        Scroll(SB_VERT, wParam);
        return 0;
      case WM_HSCROLL:
        Scroll(SB_HORZ, wParam);
        return 0;
      case WM_SETFOCUS:
        // Focus that arrives by another way than SetFocus is also passed on to a visible editor.
        if (HWND edit = ShownChild()) ::SetFocus(edit);
        return 0;
      case WM_COMMAND:
        if (HIWORD(wParam) == EN_CHANGE) NotifyEditChanged(reinterpret_cast<HWND>(lParam));
        return 0;
      case WM_LBUTTONDOWN:
      case WM_RBUTTONDOWN:
      case WM_MBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDBLCLK:
      case WM_MBUTTONDBLCLK:
        // Moves and the release reach the grid wherever the mouse goes (a
        // column dragged past the edge).
        SetCapture(hwnd_);
        break;
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_MBUTTONUP:
        // wParam holds the buttons still down: if left is released while right is held, MK_RBUTTON
        // keeps the capture. The GetCapture test leaves another window's capture alone.
        if ((wParam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0 && GetCapture() == hwnd_)
          ReleaseCapture();
        break;
      default:
        break;
    }
    // The mouse cases above break rather than return, so the sink gets those messages too.
    if (ForwardInput(hwnd_, msg, wParam, lParam, sink_)) return 0;
    return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }

  TControlSink* sink_;
  HBITMAP buffer_ = nullptr;
  int bufferWidth_ = 0, bufferHeight_ = 0;
  bool verticalShown_ = true, horizontalShown_ = true;
};

}  // namespace

std::unique_ptr<TNativeCustomControl> MakeWin32Custom(TNativeControl* parent, TControlSink* sink) {
  return std::make_unique<Win32Custom>(HwndOf(parent), sink);
}
