// TButton: a push button. Its OnClick runs on a left click (press and
// release over it), on Space (released) or Enter while it has the focus, and
// only while it is enabled. A press first moves the focus to the button, so
// the control losing the focus runs its exit behaviour before the handler.
// Single-threaded: GUI thread only.
#pragma once

#include "Controls.h"

class TButton : public TWinControl {
 public:
  explicit TButton(TComponent* owner);

  const TNotifyEvent& OnClick() const { return onClick_; }
  void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }
  // Runs OnClick as a click would.
  virtual void Click();

  bool ReadProperty(const std::string& name, const TValue& value, TReadContext& context) override;

 protected:
  std::unique_ptr<TNativeControl> CreatePeer(TNativeControl* parentPeer) override;
  void MouseDown(TMouseButton button, TShiftState shift, int x, int y) override;
  void MouseUp(TMouseButton button, TShiftState shift, int x, int y) override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void KeyUp(uint16_t& key, TShiftState shift) override;
  void DoExit() override;

 private:
  TNotifyEvent onClick_;
  bool mousePressed_ = false;
  bool spacePressed_ = false;
};
