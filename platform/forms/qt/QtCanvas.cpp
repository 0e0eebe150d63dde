// Painting through QPainter, and the conversions between the portable
// types (fonts, colours, keys) and Qt's.
#include <QPainter>
#include <QPolygon>

#include "QtInternal.h"

// Red sits in the highest of the three bytes here: 0xFF8000 becomes red 255, green 128, blue 0.
QColor ToQColor(TColor color) {
  uint32_t rgb = ColorToRGB(color);
  return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// A height of -13 gives 13 pixels, a height of 16 gives 16 * 4 / 5 = 12, and a height of 0 ends at
// 1.
QFont ToQFont(const TFontDesc& desc) {
  QFont font(QString::fromStdString(desc.name));
  // Negative heights are character heights in pixels; positive ones cell
  // heights, of which the characters take about four fifths.
  int pixels = desc.height < 0 ? -desc.height : std::max(1, desc.height * 4 / 5);
  // Qt accepts only pixel sizes above zero.
  font.setPixelSize(std::max(1, pixels));
  font.setBold((desc.style & fsBold) != 0);
  font.setItalic((desc.style & fsItalic) != 0);
  font.setUnderline((desc.style & fsUnderline) != 0);
  font.setStrikeOut((desc.style & fsStrikeOut) != 0);
  return font;
}

// Maps a Qt key to the virtual key code the portable components use. Letters, digits and function
// keys are contiguous in both sets, so an offset is enough: Key_C is 'A' + 2, which is 'C'. A
// result of 0 means no counterpart, and ForwardInput sends no key-down or key-up for it.
uint16_t ToVirtualKey(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint16_t>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint16_t>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<uint16_t>(VK_F1 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    // Qt reports Shift+Tab as a key of its own, Backtab; the components get Tab, with Shift in the
    // shift state.
    case Qt::Key_Tab: case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    default: return 0;
  }
}

// Merges modifiers and held mouse buttons into one set; for key events the callers give no
// buttons.
TShiftState ToShift(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
  TShiftState s = ssNone;
  if (modifiers & Qt::ShiftModifier) s = s | ssShift;
  if (modifiers & Qt::ControlModifier) s = s | ssCtrl;
  if (modifiers & Qt::AltModifier) s = s | ssAlt;
  if (buttons & Qt::LeftButton) s = s | ssLeft;
  if (buttons & Qt::RightButton) s = s | ssRight;
  if (buttons & Qt::MiddleButton) s = s | ssMiddle;
  return s;
}

namespace {

// Built from a width and height because QRect's corner form counts the last pixel as inside, while
// Right and Bottom here lie one past it.
QRect ToQRect(const TRect& r) { return QRect(r.Left, r.Top, r.Width(), r.Height()); }

// Draws for a control through a borrowed painter, so a canvas must not outlive the paint call it
// was made for.
class QtCanvas : public TCanvas {
 public:
  explicit QtCanvas(QPainter& p) : p_(p) {}

  void FillRect(const TRect& rect, TColor color) override { p_.fillRect(ToQRect(rect), ToQColor(color)); }

  void Line(int x1, int y1, int x2, int y2, TColor color) override {
    p_.setPen(ToQColor(color));
    p_.drawLine(x1, y1, x2, y2);
  }

  // Fills the face, then draws light lines at the top and left and dark ones at the bottom and
  // right. The dark lines come last and so own the two corners they share with the light ones. For
  // a rectangle from 0 to 10 they run at 9, the last pixel inside.
  void RaisedEdge(const TRect& r) override {
    p_.fillRect(ToQRect(r), ToQColor(clBtnFace));
    p_.setPen(ToQColor(clBtnHighlight));
    p_.drawLine(r.Left, r.Top, r.Right - 1, r.Top);
    p_.drawLine(r.Left, r.Top, r.Left, r.Bottom - 1);
    p_.setPen(ToQColor(clBtnShadow));
    p_.drawLine(r.Left, r.Bottom - 1, r.Right - 1, r.Bottom - 1);
    p_.drawLine(r.Right - 1, r.Top, r.Right - 1, r.Bottom - 1);
  }

  void TextRect(const TRect& rect, int x, int y, const std::string& text, const TFontDesc& font,
                TColor color) override {
    // The clip and font set below are undone by the restore, or they would hold for whatever is
    // drawn next.
    p_.save();
    p_.setClipRect(ToQRect(rect));
    QFont f = ToQFont(font);
    p_.setFont(f);
    p_.setPen(ToQColor(color));
    QFontMetrics m(f);
    // Qt places text by its baseline while y is the top of the line, so the ascent is added: y 20
    // with an ascent of 11 draws at 31.
    p_.drawText(x, y + m.ascent(), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    p_.restore();
  }

  void Indicator(const TRect& r, TIndicatorKind kind) override {
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing, false);
    QColor black(0, 0, 0);
    // The shapes have a fixed size around the centre: in an 11 pixel wide cell starting at 0, cx
    // is 5 and the arrow spans x 3 to 7.
    int cx = r.Left + r.Width() / 2, cy = r.Top + r.Height() / 2;
    switch (kind) {
      case TIndicatorKind::Arrow: {
        QPolygon arrow;
        arrow << QPoint(cx - 2, cy - 4) << QPoint(cx + 2, cy) << QPoint(cx - 2, cy + 4);
        p_.setPen(black);
        p_.setBrush(black);
        p_.drawPolygon(arrow);
        break;
      }
      case TIndicatorKind::Edit:  // an I-beam
        p_.setPen(black);
        p_.drawLine(cx, cy - 4, cx, cy + 4);
        p_.drawLine(cx - 2, cy - 4, cx + 2, cy - 4);
        p_.drawLine(cx - 2, cy + 4, cx + 2, cy + 4);
        break;
      case TIndicatorKind::Insert:  // an asterisk
        p_.setPen(black);
        p_.drawLine(cx, cy - 3, cx, cy + 3);
        p_.drawLine(cx - 3, cy - 2, cx + 3, cy + 2);
        p_.drawLine(cx - 3, cy + 2, cx + 3, cy - 2);
        break;
    }
    p_.restore();
  }

  void FocusRect(const TRect& r) override {
    p_.save();
    QPen pen(QColor(255, 255, 255));
    pen.setStyle(Qt::DotLine);
    p_.setPen(pen);
    // Without a brush the outline leaves the content already painted under it visible.
    p_.setBrush(Qt::NoBrush);
    // An outline one pixel wide covers one pixel more than the size given, so 19 is passed for a
    // 20 pixel wide rectangle to stay inside it.
    p_.drawRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1);
    p_.restore();
  }

 private:
  QPainter& p_;
};

}  // namespace

// The canvas lives for this one call, so the sink must not keep a reference to it.
void PaintWithCanvas(QPainter& painter, TControlSink* sink) {
  QtCanvas canvas(painter);
  sink->PeerPaint(canvas);
}
