// Painting on GDI, and the conversions between the portable types (colours,
// fonts, shift states) and the system's.
#include <map>
#include <tuple>

#include "Win32Internal.h"

COLORREF ToColorRef(TColor color) {
  auto u = static_cast<uint32_t>(color);
  // System colours follow the desktop's scheme, as the native controls do.
  if ((u & 0xFF000000u) == 0xFF000000u) return GetSysColor(static_cast<int>(u & 0xFF));
  return static_cast<COLORREF>(u & 0xFFFFFF);
}

HFONT FontFor(const TFontDesc& desc) {
  static std::map<std::tuple<std::string, int, int, unsigned>, HFONT> fonts;
  auto key = std::make_tuple(desc.name, desc.height, desc.charset, desc.style);
  auto it = fonts.find(key);
  if (it != fonts.end()) return it->second;
  // The description's height means what GDI's does: negative for the
  // character height, positive for the cell height, in pixels.
  HFONT font = CreateFontW(desc.height, 0, 0, 0, (desc.style & fsBold) != 0 ? FW_BOLD : FW_NORMAL,
                           (desc.style & fsItalic) != 0, (desc.style & fsUnderline) != 0,
                           (desc.style & fsStrikeOut) != 0, static_cast<BYTE>(desc.charset),
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           DEFAULT_PITCH | FF_DONTCARE, Widen(desc.name).c_str());
  if (font == nullptr) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  fonts.emplace(key, font);
  return font;
}

TShiftState KeyShift() {
  TShiftState s = ssNone;
  if (GetKeyState(VK_SHIFT) < 0) s = s | ssShift;
  if (GetKeyState(VK_CONTROL) < 0) s = s | ssCtrl;
  if (GetKeyState(VK_MENU) < 0) s = s | ssAlt;
  return s;
}

TShiftState MouseShift(WPARAM wParam) {
  TShiftState s = ssNone;
  if ((wParam & MK_SHIFT) != 0) s = s | ssShift;
  if ((wParam & MK_CONTROL) != 0) s = s | ssCtrl;
  if (GetKeyState(VK_MENU) < 0) s = s | ssAlt;
  if ((wParam & MK_LBUTTON) != 0) s = s | ssLeft;
  if ((wParam & MK_RBUTTON) != 0) s = s | ssRight;
  if ((wParam & MK_MBUTTON) != 0) s = s | ssMiddle;
  return s;
}

namespace {

class Pen {
 public:
  Pen(HDC dc, COLORREF color, int style = PS_SOLID)
      : dc_(dc), pen_(CreatePen(style, 0, color)), old_(SelectObject(dc, pen_)) {}
  ~Pen() {
    SelectObject(dc_, old_);
    DeleteObject(pen_);
  }
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;

 private:
  HDC dc_;
  HPEN pen_;
  HGDIOBJ old_;
};

// The portable painting code draws lines with both end points, as most
// toolkits do; GDI leaves the last point out, so it is set too.
void SolidLine(HDC dc, int x1, int y1, int x2, int y2, COLORREF color) {
  Pen pen(dc, color);
  MoveToEx(dc, x1, y1, nullptr);
  LineTo(dc, x2, y2);
  SetPixelV(dc, x2, y2, color);
}

class GdiCanvas : public TCanvas {
 public:
  explicit GdiCanvas(HDC dc) : dc_(dc) {}

  void FillRect(const TRect& r, TColor color) override {
    RECT rc{r.Left, r.Top, r.Right, r.Bottom};
    HBRUSH brush = CreateSolidBrush(ToColorRef(color));
    ::FillRect(dc_, &rc, brush);
    DeleteObject(brush);
  }

  void Line(int x1, int y1, int x2, int y2, TColor color) override {
    SolidLine(dc_, x1, y1, x2, y2, ToColorRef(color));
  }

  void RaisedEdge(const TRect& r) override {
    FillRect(r, clBtnFace);
    COLORREF light = ToColorRef(clBtnHighlight), dark = ToColorRef(clBtnShadow);
    SolidLine(dc_, r.Left, r.Top, r.Right - 1, r.Top, light);
    SolidLine(dc_, r.Left, r.Top, r.Left, r.Bottom - 1, light);
    SolidLine(dc_, r.Left, r.Bottom - 1, r.Right - 1, r.Bottom - 1, dark);
    SolidLine(dc_, r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1, dark);
  }

  void TextRect(const TRect& r, int x, int y, const std::string& text, const TFontDesc& font,
                TColor color) override {
    // y is the top of the text: GDI's default alignment puts the top of the
    // character cell there, so the baseline lands at y + ascent as the
    // portable code expects.
    RECT rc{r.Left, r.Top, r.Right, r.Bottom};
    std::wstring wide = Widen(text);
    HGDIOBJ old = SelectObject(dc_, FontFor(font));
    SetTextColor(dc_, ToColorRef(color));
    SetBkMode(dc_, TRANSPARENT);
    SetTextAlign(dc_, TA_LEFT | TA_TOP | TA_NOUPDATECP);
    ExtTextOutW(dc_, x, y, ETO_CLIPPED, &rc, wide.c_str(), static_cast<UINT>(wide.size()), nullptr);
    SelectObject(dc_, old);
  }

  void Indicator(const TRect& r, TIndicatorKind kind) override {
    COLORREF black = RGB(0, 0, 0);
    int cx = r.Left + r.Width() / 2, cy = r.Top + r.Height() / 2;
    switch (kind) {
      case TIndicatorKind::Arrow: {
        POINT arrow[3] = {{cx - 2, cy - 4}, {cx + 2, cy}, {cx - 2, cy + 4}};
        Pen pen(dc_, black);
        HBRUSH brush = CreateSolidBrush(black);
        HGDIOBJ old = SelectObject(dc_, brush);
        Polygon(dc_, arrow, 3);
        SelectObject(dc_, old);
        DeleteObject(brush);
        break;
      }
      case TIndicatorKind::Edit:  // an I-beam
        SolidLine(dc_, cx, cy - 4, cx, cy + 4, black);
        SolidLine(dc_, cx - 2, cy - 4, cx + 2, cy - 4, black);
        SolidLine(dc_, cx - 2, cy + 4, cx + 2, cy + 4, black);
        break;
      case TIndicatorKind::Insert:  // an asterisk
        SolidLine(dc_, cx, cy - 3, cx, cy + 3, black);
        SolidLine(dc_, cx - 3, cy - 2, cx + 3, cy + 2, black);
        SolidLine(dc_, cx - 3, cy + 2, cx + 3, cy - 2, black);
        break;
    }
  }

  void FocusRect(const TRect& r) override {
    // The system's dotted focus frame (drawn by inverting, as native
    // controls draw theirs).
    RECT rc{r.Left, r.Top, r.Right, r.Bottom};
    SetTextColor(dc_, RGB(0, 0, 0));
    SetBkColor(dc_, RGB(255, 255, 255));
    DrawFocusRect(dc_, &rc);
  }

 private:
  HDC dc_;
};

}  // namespace

void PaintWithCanvas(HDC dc, TControlSink* sink) {
  GdiCanvas canvas(dc);
  sink->PeerPaint(canvas);
}
