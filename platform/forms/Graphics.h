// Colours, fonts, rectangles and the canvas a backend paints with.
//
// TFont is a value with a change notification; TFontDesc is the plain
// description handed to a backend. Single-threaded: GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// 0x00BBGGRR, or a system colour (high byte 0xFF, low byte its index).
using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clNavy = 0x800000;
constexpr TColor clScrollBar = static_cast<TColor>(0xFF000000);
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
constexpr TColor clBtnShadow = static_cast<TColor>(0xFF000010);
constexpr TColor clBtnText = static_cast<TColor>(0xFF000012);
constexpr TColor clBtnHighlight = static_cast<TColor>(0xFF000014);
constexpr TColor clHighlight = static_cast<TColor>(0xFF00000D);
constexpr TColor clHighlightText = static_cast<TColor>(0xFF00000E);
constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);
constexpr TColor clWindowFrame = static_cast<TColor>(0xFF000006);

// The plain colour (0x00RRGGBB, for a toolkit) of a colour, system colours
// mapped to the classic desktop scheme.
uint32_t ColorToRGB(TColor color);
// The colour named by an identifier such as "clBtnFace"; false if unknown.
bool IdentToColor(const std::string& ident, TColor* color);

enum TFontStyle : unsigned { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

struct TFontDesc {
  std::string name = "MS Sans Serif";
  // Negative: character height in pixels; positive: cell height.
  int height = -11;
  TColor color = clWindowText;
  int charset = 1;  // DEFAULT_CHARSET
  unsigned style = 0;
  bool operator==(const TFontDesc&) const = default;
};

class TFont {
 public:
  const TFontDesc& Desc() const { return desc_; }
  void Assign(const TFontDesc& desc);
  const std::string& Name() const { return desc_.name; }
  void SetName(const std::string& name);
  int Height() const { return desc_.height; }
  void SetHeight(int height);
  TColor Color() const { return desc_.color; }
  void SetColor(TColor color);
  int Charset() const { return desc_.charset; }
  void SetCharset(int charset);
  unsigned Style() const { return desc_.style; }
  void SetStyle(unsigned style);
  // Called after every change.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void Changed();
  TFontDesc desc_;
  std::function<void()> onChange_;
};

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  bool operator==(const TRect&) const = default;
};


enum class TIndicatorKind { Arrow, Edit, Insert };

// What a backend paints with during a paint call. Coordinates are client
// coordinates of the control; text is UTF-8.
class TCanvas {
 public:
  virtual ~TCanvas() = default;
  virtual void FillRect(const TRect& rect, TColor color) = 0;
  virtual void Line(int x1, int y1, int x2, int y2, TColor color) = 0;
  // A raised 3D edge (title cells, the indicator column).
  virtual void RaisedEdge(const TRect& rect) = 0;
  // Text clipped to rect, vertically at top + 2 pixels.
  virtual void TextRect(const TRect& rect, int x, int y, const std::string& text, const TFontDesc& font,
                        TColor color) = 0;
  virtual void Indicator(const TRect& rect, TIndicatorKind kind) = 0;
  virtual void FocusRect(const TRect& rect) = 0;
};
