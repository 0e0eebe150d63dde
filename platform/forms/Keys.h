// Key codes, shift states, mouse buttons and scroll codes shared by the
// portable components and the backends. Key codes are the virtual key codes
// the program's platform uses, so keyboard rules read like their
// description.
#pragma once

#include <cstdint>

enum : uint16_t {
  VK_BACK = 0x08,
  VK_TAB = 0x09,
  VK_RETURN = 0x0D,
  VK_SHIFT = 0x10,
  VK_CONTROL = 0x11,
  VK_MENU = 0x12,
  VK_ESCAPE = 0x1B,
  VK_SPACE = 0x20,
  VK_PRIOR = 0x21,
  VK_NEXT = 0x22,
  VK_END = 0x23,
  VK_HOME = 0x24,
  VK_LEFT = 0x25,
  VK_UP = 0x26,
  VK_RIGHT = 0x27,
  VK_DOWN = 0x28,
  VK_INSERT = 0x2D,
  VK_DELETE = 0x2E,
  VK_F1 = 0x70,
  VK_F2 = 0x71,
  VK_F4 = 0x73,
};

// A set of shift keys and mouse buttons held.
enum TShiftState : unsigned {
  ssNone = 0,
  ssShift = 1,
  ssAlt = 2,
  ssCtrl = 4,
  ssLeft = 8,
  ssRight = 16,
  ssMiddle = 32,
  ssDouble = 64,
};
inline TShiftState operator|(TShiftState a, TShiftState b) {
  return static_cast<TShiftState>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
inline bool Has(TShiftState set, TShiftState flag) { return (set & flag) != 0; }

enum class TMouseButton { mbLeft, mbRight, mbMiddle };

enum class TScrollBarKind { sbHorizontal, sbVertical };

enum class TScrollCode { scLineUp, scLineDown, scPageUp, scPageDown, scPosition, scTrack, scTop, scBottom, scEndScroll };
