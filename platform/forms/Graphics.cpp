/*
 * Translates colours to plain RGB, looks them up by name, and keeps a font's description with
 * change notification. Every font setter compares with the stored value first, so the change
 * callback runs only on a real difference.
 */
#include "Graphics.h"

#include <map>

namespace {

// The classic desktop scheme, indexed by system colour number.
uint32_t SystemColor(int index) {
  // These values are already in 0x00RRGGBB order, unlike TColor: the highlight 0x000080 here is
  // the same navy as clNavy, 0x800000. An unlisted index gives black.
  switch (index) {
    case 0x00: return 0xC0C0C0;  // scroll bar
    case 0x05: return 0xFFFFFF;  // window
    case 0x06: return 0x000000;  // window frame
    case 0x08: return 0x000000;  // window text
    case 0x0D: return 0x000080;  // highlight
    case 0x0E: return 0xFFFFFF;  // highlight text
    case 0x0F: return 0xC0C0C0;  // button face
    case 0x10: return 0x808080;  // button shadow
    case 0x12: return 0x000000;  // button text
    case 0x14: return 0xFFFFFF;  // button highlight
    default: return 0x000000;
  }
}

}  // namespace

uint32_t ColorToRGB(TColor color) {
  auto u = static_cast<uint32_t>(color);
  // Tested before the byte swap, which would drop the marker byte. clBtnFace, 0xFF00000F, takes
  // index 0x0F and gives 0xC0C0C0.
  if ((u & 0xFF000000u) == 0xFF000000u) return SystemColor(static_cast<int>(u & 0xFF));
  // 0x00BBGGRR to 0x00RRGGBB.
  return ((u & 0xFF) << 16) | (u & 0xFF00) | ((u >> 16) & 0xFF);
}

bool IdentToColor(const std::string& ident, TColor* color) {
  static const std::map<std::string, TColor> names = {
      {"clBlack", clBlack},         {"clWhite", clWhite},           {"clGray", clGray},
      {"clSilver", clSilver},       {"clNavy", clNavy},             {"clScrollBar", clScrollBar},
      {"clBtnFace", clBtnFace},     {"clBtnShadow", clBtnShadow},   {"clBtnText", clBtnText},
      {"clBtnHighlight", clBtnHighlight}, {"clHighlight", clHighlight},
      {"clHighlightText", clHighlightText}, {"clWindow", clWindow}, {"clWindowText", clWindowText},
      {"clWindowFrame", clWindowFrame},
  };
  auto it = names.find(ident);
  // The match is case-sensitive, and on failure the caller's colour is left untouched.
  if (it == names.end()) return false;
  *color = it->second;
  return true;
}

// Replaces all fields with a single notification, where separate setters would notify once per
// changed field.
void TFont::Assign(const TFontDesc& desc) {
  if (desc_ == desc) return;
  desc_ = desc;
  Changed();
}
void TFont::SetName(const std::string& name) {
  if (desc_.name == name) return;
  desc_.name = name;
  Changed();
}
void TFont::SetHeight(int height) {
  if (desc_.height == height) return;
  desc_.height = height;
  Changed();
}
void TFont::SetColor(TColor color) {
  if (desc_.color == color) return;
  desc_.color = color;
  Changed();
}
void TFont::SetCharset(int charset) {
  if (desc_.charset == charset) return;
  desc_.charset = charset;
  Changed();
}
void TFont::SetStyle(unsigned style) {
  if (desc_.style == style) return;
  desc_.style = style;
  Changed();
}
// Runs after the new value is stored, so the callback reads the updated font. Having no callback
// is allowed.
void TFont::Changed() {
  if (onChange_) onChange_();
}
