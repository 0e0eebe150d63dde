/*
 * Keeps the state of controls and mirrors it into native peers. Setters for bounds, visibility,
 * enabling and caption store the value first, then call a hook that passes it to the peer, if one
 * exists; HandleNeeded creates a missing peer and InitPeer sends it what was stored until then.
 * Input comes back through the Peer methods, which keep exceptions out of the toolkit. A parent
 * lists its children in controls_ and the windowed ones also in tabList_, and fonts pass from
 * parent to child.
 */
#include "Controls.h"

#include <algorithm>
#include <cstdlib>

#include "Ansi.h"
#include "Application.h"
#include "FormReader.h"
#include "Forms.h"

int MulDiv(int a, int b, int c) {
  long long p = static_cast<long long>(a) * b;
  long long q = c;
  if (q < 0) p = -p, q = -q;
  // Adding half the divisor to the magnitude rounds halves away from zero: 5 * 1 / 2 gives (5 + 1)
  // / 2 = 3, and -5 gives -3. The 64-bit product cannot overflow; c must not be zero.
  long long r = p >= 0 ? (p + q / 2) / q : -((-p + q / 2) / q);
  return static_cast<int>(r);
}

TControl::TControl(TComponent* owner) : TComponent(owner) {
  // A change made to the font itself ends the following of the parent's font.
  font_.SetOnChange([this] {
    parentFont_ = false;
    FontChanged();
  });
}

TControl::~TControl() {
  if (parent_ != nullptr) parent_->RemoveControl(this);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent_ == parent) return;
  if (parent_ != nullptr) parent_->RemoveControl(this);
  if (parent != nullptr) parent->InsertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  // Unchanged bounds stop here, so BoundsChanged runs for real changes only.
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left, top_ = top, width_ = width, height_ = height;
  BoundsChanged();
}

void TControl::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  VisibleChanged();
}

void TControl::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  EnabledChanged();
}

void TControl::SetCaption(const std::string& ansi) {
  if (caption_ == ansi) return;
  caption_ = ansi;
  CaptionChanged();
}

void TControl::SetParentFont(bool value) {
  parentFont_ = value;
  if (value) ParentFontChanged();
}

void TControl::ParentFontChanged() {
  if (!parentFont_ || parent_ == nullptr) return;
  // The handler is detached during the copy, because it would clear parentFont_ and the control
  // would stop following its parent. FontChanged is then called by hand below.
  font_.SetOnChange(nullptr);
  font_.Assign(parent_->Font().Desc());
  font_.SetOnChange([this] {
    parentFont_ = false;
    FontChanged();
  });
  FontChanged();
}

TForm* TControl::GetParentForm() {
  TControl* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  // Null when the topmost ancestor is no form, as for a control not yet placed on one; callers
  // must test for it.
  return dynamic_cast<TForm*>(c);
}

void TControl::ScaleBounds(int num, int den) {
  // Each value is rounded on its own, so edges can drift by a pixel: from 96 to 120, left 10 and
  // width 75 become 13 and 94, a right edge of 107, while 85 scaled directly gives 106.
  SetBounds(MulDiv(left_, num, den), MulDiv(top_, num, den), MulDiv(width_, num, den),
            MulDiv(height_, num, den));
}

bool TControl::ReadProperty(const std::string& name, const TValue& value, TReadContext& context) {
  if (name == "Left") SetLeft(value.AsInt());
  else if (name == "Top") SetTop(value.AsInt());
  else if (name == "Width") SetWidth(value.AsInt());
  else if (name == "Height") SetHeight(value.AsInt());
  else if (name == "Visible") SetVisible(value.AsBool());
  else if (name == "Enabled") SetEnabled(value.AsBool());
  else if (name == "Caption") SetCaption(value.AsString());
  else if (name == "ParentFont") SetParentFont(value.AsBool());
  else if (!ReadFontProperty(font_, "Font.", name, value)) return false;
  // False from the branch above means that no name matched here, font properties included.
  return true;
}

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // Children still standing here are destroyed later by their owner; they
  // must not reach back into this half-destroyed parent.
  for (TControl* c : controls_) c->parent_ = nullptr;
  controls_.clear();
  tabList_.clear();
  // The form can still be reached, since ~TControl, which leaves the parent, runs only after this
  // body.
  if (TForm* form = GetParentForm(); form != nullptr && form != this) form->ControlDestroying(this);
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
  // Must be set before the calls below: HandleNeeded takes the native parent from it and
  // ParentFontChanged the font.
  control->parent_ = this;
  if (auto* w = dynamic_cast<TWinControl*>(control)) {
    tabList_.push_back(w);
    if (peer_ != nullptr) w->HandleNeeded();
  }
  control->ParentFontChanged();
}

void TWinControl::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  // Only pointers are compared, which matters because ~TControl calls this when the derived parts
  // of the control are already gone.
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), control), tabList_.end());
  control->parent_ = nullptr;
}

int TWinControl::TabOrder() const {
  if (parent_ == nullptr) return -1;
  const auto& list = parent_->tabList_;
  return static_cast<int>(std::find(list.begin(), list.end(), this) - list.begin());
}

void TWinControl::SetTabOrder(int order) {
  if (parent_ == nullptr) return;
  auto& list = parent_->tabList_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // Clamped after the removal, so the list is one shorter: in A, B, C, moving A to 9 gives
  // position 2 and the order B, C, A. Negative orders mean first.
  order = std::clamp(order, 0, static_cast<int>(list.size()));
  list.insert(list.begin() + order, this);
}

bool TWinControl::CanFocus() const {
  // One hidden or disabled ancestor, the form included, is enough to refuse focus.
  for (const TControl* c = this; c != nullptr; c = c->parent_)
    if (!c->Visible() || !c->Enabled()) return false;
  return true;
}

bool TWinControl::Focused() const {
  auto* self = const_cast<TWinControl*>(this);
  TForm* form = self->GetParentForm();
  // Answers from the form's record of its active control; the peer is not asked.
  return form != nullptr && form->ActiveControl() == this;
}

void TWinControl::SetFocus() {
  if (TForm* form = GetParentForm()) form->FocusControl(this);
}

void TWinControl::HandleNeeded() {
  if (peer_ != nullptr) return;
  TNativeControl* parentPeer = nullptr;
  if (parent_ != nullptr) {
    parent_->HandleNeeded();
    parentPeer = parent_->Peer();
  }
  peer_ = CreatePeer(parentPeer);
  InitPeer();
  // Children come last because their peers need this one as native parent.
  for (TControl* c : controls_)
    if (auto* w = dynamic_cast<TWinControl*>(c)) w->HandleNeeded();
}

void TWinControl::InitPeer() {
  peer_->SetFont(Font().Desc());
  peer_->SetText(AnsiToUtf8(Caption()));
  peer_->SetBounds(Left(), Top(), Width(), Height());
  peer_->SetEnabled(Enabled());
  // Left out for a control without a parent, whose stored visibility is not passed on here;
  // VisibleChanged makes the same distinction.
  if (parent_ != nullptr) peer_->SetVisible(Visible());
}

void TWinControl::BoundsChanged() {
  if (peer_ != nullptr) peer_->SetBounds(Left(), Top(), Width(), Height());
}

void TWinControl::VisibleChanged() {
  if (peer_ != nullptr && parent_ != nullptr) peer_->SetVisible(Visible());
  if (!Visible()) {
    // The flag is already cleared, so CanFocus answers false for this control and everything
    // inside it when the form is told. The form hears of this control only, not of its children.
    if (TForm* form = GetParentForm(); form != nullptr && form != this) form->ControlLostAbility(this);
  }
}

void TWinControl::EnabledChanged() {
  if (peer_ != nullptr) peer_->SetEnabled(Enabled());
  if (!Enabled()) {
    if (TForm* form = GetParentForm(); form != nullptr && form != this) form->ControlLostAbility(this);
  }
}

void TWinControl::CaptionChanged() {
  if (peer_ != nullptr) peer_->SetText(AnsiToUtf8(Caption()));
}

void TWinControl::FontChanged() {
  if (peer_ != nullptr) peer_->SetFont(Font().Desc());
  // A child with its own font returns at once, so its whole subtree keeps its fonts.
  for (TControl* c : controls_) c->ParentFontChanged();
}

bool TWinControl::ReadProperty(const std::string& name, const TValue& value, TReadContext& context) {
  // Has an effect only once the parent is set, as SetTabOrder does nothing without one.
  if (name == "TabOrder") SetTabOrder(value.AsInt());
  else if (name == "TabStop") SetTabStop(value.AsBool());
  else return TControl::ReadProperty(name, value, context);
  return true;
}

void TWinControl::Guard(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
    // Called inside the catch block because HandleException rethrows the current exception.
    // Without an application object the error is dropped; letting it out of a noexcept function
    // would end the program.
    if (Application != nullptr) Application->HandleException(this);
  }
}

void TWinControl::PeerMouseDown(TMouseButton button, TShiftState shift, int x, int y) noexcept {
  Guard([&] { MouseDown(button, shift, x, y); });
}
void TWinControl::PeerMouseUp(TMouseButton button, TShiftState shift, int x, int y) noexcept {
  Guard([&] { MouseUp(button, shift, x, y); });
}
void TWinControl::PeerMouseMove(TShiftState shift, int x, int y) noexcept {
  Guard([&] { MouseMove(shift, x, y); });
}
void TWinControl::PeerMouseWheel(TShiftState shift, int delta) noexcept {
  Guard([&] { MouseWheel(shift, delta); });
}
void TWinControl::PeerKeyDown(uint16_t key, TShiftState shift) noexcept {
  Guard([&] {
    TForm* form = GetParentForm();
    // The form sees the key before the control does; when it returns true, KeyDown is not called.
    if (form != nullptr && form->DialogKey(this, key, shift)) return;
    KeyDown(key, shift);
  });
}
void TWinControl::PeerKeyUp(uint16_t key, TShiftState shift) noexcept {
  Guard([&] { KeyUp(key, shift); });
}
void TWinControl::PeerKeyPress(const std::string& text) noexcept {
  Guard([&] { KeyPress(text); });
}
void TWinControl::PeerPaint(TCanvas& canvas) noexcept {
  // A modal box inside a paint call would re-enter the toolkit's painting:
  // the error is shown from the loop instead.
  try {
    Paint(canvas);
  } catch (...) {
    // The exception pointer keeps the error alive until the queued work runs. The control is not
    // captured, as it may be destroyed by then, so the sender is null.
    Backend().Post([error = std::current_exception()] {
      try {
        // Makes the stored error the current one again, which HandleException needs.
        std::rethrow_exception(error);
      } catch (...) {
        if (Application != nullptr) Application->HandleException(nullptr);
      }
    });
  }
}
void TWinControl::PeerScroll(TScrollBarKind kind, TScrollCode code, int pos) noexcept {
  Guard([&] { Scroll(kind, code, pos); });
}
void TWinControl::PeerResize(int, int) noexcept {
  // The reported size is not passed on; Resized takes no arguments.
  Guard([&] { Resized(); });
}
