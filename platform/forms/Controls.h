// TControl and TWinControl: components with bounds, visibility, enabling, a
// font, and (windowed controls) a native peer, a place in the tab order and
// keyboard focus.
//
// Ownership: a control is owned like any component (normally by its form);
// its parent only places it and never owns it. A windowed control owns its
// native peer. Texts (Caption) are held in the program's code page (936) and
// decoded when handed to the toolkit. Single-threaded: GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "Classes.h"
#include "Events.h"
#include "Graphics.h"
#include "Keys.h"

class TForm;
class TWinControl;
class TReadContext;
struct TValue;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;

  TWinControl* Parent() const { return parent_; }
  virtual void SetParent(TWinControl* parent);

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int left, int top, int width, int height);
  TRect BoundsRect() const { return {left_, top_, left_ + width_, top_ + height_}; }

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // In the program's code page (936).
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& ansi);

  TFont& Font() { return font_; }
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool value);

  // The form the control stands on (itself for a form), or null.
  TForm* GetParentForm();

  // Multiplies the bounds by num / den, rounded to nearest.
  virtual void ScaleBounds(int num, int den);

  // Reads one setting of a form description. Returns false when the control
  // has no such setting.
  virtual bool ReadProperty(const std::string& name, const TValue& value, TReadContext& context);

 protected:
  virtual void BoundsChanged() {}
  virtual void VisibleChanged() {}
  virtual void EnabledChanged() {}
  virtual void CaptionChanged() {}
  virtual void FontChanged() {}
  void ParentFontChanged();

  TWinControl* parent_ = nullptr;

 private:
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool parentFont_ = true;
  std::string caption_;
  TFont font_;
  friend class TWinControl;
};

class TWinControl : public TControl, protected TControlSink {
 public:
  explicit TWinControl(TComponent* owner);
  ~TWinControl() override;

  const std::vector<TControl*>& Controls() const { return controls_; }

  // The position in the parent's tab order; setting it moves the control
  // there and the others after it.
  int TabOrder() const;
  void SetTabOrder(int order);
  bool TabStop() const { return tabStop_; }
  void SetTabStop(bool value) { tabStop_ = value; }
  // The windowed children in tab order.
  const std::vector<TWinControl*>& TabList() const { return tabList_; }

  // Visible and enabled, and so is every parent up to the form.
  virtual bool CanFocus() const;
  bool Focused() const;
  // Gives the keyboard focus to this control through its form.
  void SetFocus();

  bool HandleAllocated() const { return peer_ != nullptr; }
  // Creates the native peer (and the children's) if not done yet.
  void HandleNeeded();
  TNativeControl* Peer() const { return peer_.get(); }

  // The control's answer to Tab: true when it uses the key itself.
  virtual bool WantTabs() const { return false; }

  // Entry points for raw input, also used by tests; errors raised by the
  // behaviour are shown by the application's error display.
  void PeerMouseDown(TMouseButton button, TShiftState shift, int x, int y) noexcept override;
  void PeerMouseUp(TMouseButton button, TShiftState shift, int x, int y) noexcept override;
  void PeerMouseMove(TShiftState shift, int x, int y) noexcept override;
  void PeerMouseWheel(TShiftState shift, int delta) noexcept override;
  void PeerKeyDown(uint16_t key, TShiftState shift) noexcept override;
  void PeerKeyUp(uint16_t key, TShiftState shift) noexcept override;
  void PeerKeyPress(const std::string& text) noexcept override;
  void PeerPaint(TCanvas& canvas) noexcept override;
  void PeerScroll(TScrollBarKind kind, TScrollCode code, int pos) noexcept override;
  void PeerResize(int clientWidth, int clientHeight) noexcept override;

  bool ReadProperty(const std::string& name, const TValue& value, TReadContext& context) override;

 protected:
  // Makes the native peer; parentPeer is the parent's (null for a window).
  virtual std::unique_ptr<TNativeControl> CreatePeer(TNativeControl* parentPeer) = 0;
  // Pushes every setting to a freshly made peer.
  virtual void InitPeer();

  virtual void MouseDown(TMouseButton button, TShiftState shift, int x, int y) {}
  virtual void MouseUp(TMouseButton button, TShiftState shift, int x, int y) {}
  virtual void MouseMove(TShiftState shift, int x, int y) {}
  virtual void MouseWheel(TShiftState shift, int delta) {}
  virtual void KeyDown(uint16_t& key, TShiftState shift) {}
  virtual void KeyUp(uint16_t& key, TShiftState shift) {}
  virtual void KeyPress(const std::string& text) {}
  virtual void Paint(TCanvas& canvas) {}
  virtual void Scroll(TScrollBarKind kind, TScrollCode code, int pos) {}
  virtual void Resized() {}
  // Focus arrives / leaves. Exit may raise an error, which keeps the focus.
  virtual void DoEnter() {}
  virtual void DoExit() {}

  void BoundsChanged() override;
  void VisibleChanged() override;
  void EnabledChanged() override;
  void CaptionChanged() override;
  void FontChanged() override;

  // Runs work; an error escaping it goes to the application's error display.
  void Guard(const std::function<void()>& work) noexcept;

 private:
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

  std::vector<TControl*> controls_;
  std::vector<TWinControl*> tabList_;
  std::unique_ptr<TNativeControl> peer_;
  bool tabStop_ = false;
  friend class TControl;
  friend class TForm;
};

// a * b / c rounded to nearest, halves away from zero.
int MulDiv(int a, int b, int c);
