/*
 * Turns the raw mouse and key events of a button into clicks. A press only arms a flag, and the
 * matching release consumes it and calls Click. Losing the focus in between disarms both flags.
 */
#include "StdCtrls.h"

#include "FormReader.h"
#include "Forms.h"

TButton::TButton(TComponent* owner) : TWinControl(owner) {
  SetTabStop(true);
  SetBounds(0, 0, 75, 25);
}

std::unique_ptr<TNativeControl> TButton::CreatePeer(TNativeControl* parentPeer) {
  return Backend().CreateButton(parentPeer, this);
}

void TButton::Click() {
  // Without a handler a click does nothing.
  if (onClick_) onClick_(this);
}

void TButton::MouseDown(TMouseButton button, TShiftState shift, int x, int y) {
  if (button != TMouseButton::mbLeft || !Enabled()) return;
  mousePressed_ = false;
  // If the control losing the focus refuses (its exit raises), the error
  // goes on and the press counts for nothing.
  if (CanFocus()) SetFocus();
  mousePressed_ = true;
}

void TButton::MouseUp(TMouseButton button, TShiftState shift, int x, int y) {
  if (button != TMouseButton::mbLeft) return;
  bool pressed = mousePressed_;
  // Cleared before Click, so a handler that raises or pumps messages finds no press left over.
  mousePressed_ = false;
  // The release must fall inside: at the default 75 by 25, x from 0 to 74 and y from 0 to 24
  // count.
  if (pressed && Enabled() && x >= 0 && y >= 0 && x < Width() && y < Height()) Click();
}

void TButton::KeyDown(uint16_t& key, TShiftState shift) {
  if (!Enabled()) return;
  // Space clicks on release, Enter at once; Alt+Space does not arm the button.
  if (key == VK_SPACE && !Has(shift, ssAlt)) spacePressed_ = true;
  else if (key == VK_RETURN) Click();
}

void TButton::KeyUp(uint16_t& key, TShiftState shift) {
  if (key != VK_SPACE) return;
  bool pressed = spacePressed_;
  spacePressed_ = false;
  if (pressed && Enabled()) Click();
}

void TButton::DoExit() {
  mousePressed_ = false;
  spacePressed_ = false;
}

bool TButton::ReadProperty(const std::string& name, const TValue& value, TReadContext& context) {
  if (name == "OnClick") SetOnClick(context.Handler<TNotifyEvent>(value));
  else return TWinControl::ReadProperty(name, value, context);
  return true;
}
