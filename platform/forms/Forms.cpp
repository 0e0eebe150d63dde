/*
 * Builds a window from its parsed description, then routes focus, keys and closing for it.
 * InitializeForm reads settings and components first, rescales the layout next and fires the
 * create event last. Border and colour are kept in fields and reach the native window only when it
 * exists, either from a setter or from InitPeer on creation. The focused control is held in
 * active_, which FocusControl moves and which is cleared when that control is destroyed or can no
 * longer take the focus.
 */
#include "Forms.h"

#include "Application.h"
#include "FormReader.h"

TForm::TForm(TComponent* owner) : TWinControl(owner) {
  SetVisible(false);
}

TForm::~TForm() {
  // Components go first, while the form is whole: a table closes, a grid
  // lets go of its data source, then the native window goes.
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  if (Application != nullptr) Application->FormDestroying(this);
}

void TForm::InitializeForm() {
  std::string_view text = FormDescription();
  if (!text.empty()) {
    TFormBindings bindings;
    DeclareBindings(bindings);
    TObjectNode root = ParseFormDescription(text);
    // Checked before ReadForm, so a description for another class fails before any component is
    // created or bound to a member.
    if (root.className != ClassName())
      throw EReadError("Form description is for " + root.className + ", not " + ClassName());
    ReadForm(this, root, bindings);
  }
  // Must follow ReadForm, which may set the PixelsPerInch and TextHeight that scaling compares
  // with the screen. Without a description the defaults 96 and 13 are used.
  ScaleForScreen();
  if (onCreate_) {
    try {
      onCreate_(this);
    } catch (...) {
      // The error reaches the caller only when there is no Application to handle it.
      if (Application != nullptr) Application->HandleException(this);
      else throw;
    }
  }
}

// Scales the font by the pixel density first, then the layout by the measured height of "0" in
// that new font. If a layout designed with height 13 now measures 16, bounds are multiplied by
// 16/13. Storing the new density and height at the end keeps a second call on the same screen from
// scaling again.
void TForm::ScaleForScreen() {
  int ppi = Backend().ScreenPixelsPerInch();
  if (ppi != pixelsPerInch_ && pixelsPerInch_ > 0) {
    Font().SetHeight(MulDiv(Font().Height(), ppi, pixelsPerInch_));
  }
  int height = Backend().TextHeight(Font().Desc(), "0");
  if (designTextHeight_ > 0 && height > 0 && height != designTextHeight_) ScaleBy(height, designTextHeight_);
  pixelsPerInch_ = ppi;
  designTextHeight_ = height;
}

// Walks nested containers too, so controls at every depth are scaled. The form's own position
// stays and only its size changes: a client width of 400 at 16/13 becomes 492. The divisor must
// not be zero; ScaleForScreen checks that before calling.
void TForm::ScaleBy(int num, int den) {
  std::function<void(TWinControl*)> scaleChildren = [&](TWinControl* parent) {
    for (TControl* c : parent->Controls()) {
      c->ScaleBounds(num, den);
      if (auto* w = dynamic_cast<TWinControl*>(c)) scaleChildren(w);
    }
  };
  scaleChildren(this);
  SetBounds(Left(), Top(), MulDiv(ClientWidth(), num, den), MulDiv(ClientHeight(), num, den));
}

TNativeWindow* TForm::Handle() {
  HandleNeeded();
  return Window();
}

// A form is top-level, so the parent peer is ignored. Window() casts the peer to TNativeWindow and
// relies on this method creating one.
std::unique_ptr<TNativeControl> TForm::CreatePeer(TNativeControl*) {
  return Backend().CreateWindow(this, this);
}

// Applies the border and colour that were set while no window existed; the setters skip the native
// call in that case.
void TForm::InitPeer() {
  TWinControl::InitPeer();
  Window()->SetBorder(borderStyle_, borderIcons_);
  Window()->SetColor(color_);
}

void TForm::BoundsChanged() { TWinControl::BoundsChanged(); }

void TForm::SetBorderStyle(TBorderStyle style) {
  borderStyle_ = style;
  if (HandleAllocated()) Window()->SetBorder(borderStyle_, borderIcons_);
}

void TForm::SetBorderIcons(TBorderIcons icons) {
  borderIcons_ = icons;
  if (HandleAllocated()) Window()->SetBorder(borderStyle_, borderIcons_);
}

void TForm::SetColor(TColor color) {
  color_ = color;
  if (HandleAllocated()) Window()->SetColor(color_);
}

void TForm::Show() {
  SetVisible(true);
  Handle()->Show();
  showing_ = true;
}

void TForm::Hide() {
  SetVisible(false);
  // A window that was never created is not created just to be hidden.
  if (HandleAllocated()) Window()->Hide();
  showing_ = false;
}

// Closing only hides the form; the object and its components stay alive.
void TForm::Close() {
  Hide();
  if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

void TForm::FocusControl(TWinControl* control) {
  // Focusing the active control again only repeats the native focus call; its exit and enter
  // behaviour do not run.
  if (control == active_) {
    if (control != nullptr && HandleAllocated()) control->HandleNeeded(), control->Peer()->SetFocus();
    return;
  }
  // active_ still names the losing control while DoExit runs, so when it throws only the native
  // focus has to be put back.
  if (TWinControl* losing = active_) {
    try {
      losing->DoExit();
    } catch (...) {
      if (losing->HandleAllocated()) losing->Peer()->SetFocus();
      throw;
    }
  }
  active_ = control;
  if (control == nullptr) {
    if (HandleAllocated()) Window()->ClearFocus();
    return;
  }
  if (HandleAllocated()) {
    control->HandleNeeded();
    control->Peer()->SetFocus();
  }
  control->DoEnter();
}

// Flattens the nested tab lists into one order, each control followed by its own children, then
// searches it as a ring. Returns null when no control other than current can take the focus.
TWinControl* TForm::FindNextControl(TWinControl* current, bool forward) const {
  std::vector<TWinControl*> order;
  std::function<void(const TWinControl*)> collect = [&](const TWinControl* parent) {
    for (TWinControl* c : parent->TabList()) {
      order.push_back(c);
      collect(c);
    }
  };
  collect(this);
  if (order.empty()) return nullptr;
  int n = static_cast<int>(order.size());
  // Stays -1 when current is null or not in the list; the search then begins at the first control
  // going forward, or the last going backward.
  int start = -1;
  for (int i = 0; i < n; ++i)
    if (order[static_cast<size_t>(i)] == current) start = i;
  for (int step = 1; step <= n; ++step) {
    // Adding n before the second remainder keeps the index from being negative: with n = 4, start
    // = 0 and one step back, -1 becomes 3.
    int i = start < 0 ? (forward ? step - 1 : n - step)
                      : ((start + (forward ? step : -step)) % n + n) % n;
    TWinControl* c = order[static_cast<size_t>(i)];
    if (c != current && c->TabStop() && c->CanFocus()) return c;
  }
  return nullptr;
}

void TForm::SelectNext(TWinControl* current, bool forward) {
  if (TWinControl* next = FindNextControl(current, forward)) FocusControl(next);
}

bool TForm::DialogKey(TWinControl* control, uint16_t key, TShiftState shift) {
  if (key == VK_F4 && Has(shift, ssAlt) && !Has(shift, ssCtrl)) {
    Close();
    return true;
  }
  if (key == VK_TAB && !Has(shift, ssCtrl) && !Has(shift, ssAlt)) {
    // A control that wants tabs gets the key itself, so it is reported as not used.
    if (control != this && control->WantTabs()) return false;
    // When the key comes from the form itself there is no current control, so Tab goes to the
    // first eligible control and Shift+Tab to the last.
    SelectNext(control == this ? nullptr : control, !Has(shift, ssShift));
    return true;
  }
  return false;
}

void TForm::KeyDown(uint16_t& key, TShiftState shift) {}

void TForm::PeerCloseRequest() noexcept {
  Guard([&] { Close(); });
}

void TForm::PeerActivate() noexcept {
  Guard([&] {
    if (active_ != nullptr) {
      if (active_->HandleAllocated()) active_->Peer()->SetFocus();
      return;
    }
    // No control designated: the first one in tab order that can take the
    // focus gets it, once, at the first activation.
    if (activatedOnce_) return;
    // Set before the search, so a form with nothing to focus is not searched again at later
    // activations.
    activatedOnce_ = true;
    if (TWinControl* first = FindNextControl(nullptr, true)) FocusControl(first);
  });
}

void TForm::PeerDeactivate() noexcept {}

void TForm::ControlDestroying(TWinControl* control) {
  if (active_ == control) active_ = nullptr;
}

void TForm::ControlLostAbility(TWinControl* control) {
  // A control that is disabled or hidden while focused keeps no focus, and
  // no other control receives it.
  if (active_ != nullptr && !active_->CanFocus() &&
      (active_ == control || std::find(control->Controls().begin(), control->Controls().end(), active_) !=
                                 control->Controls().end())) {
    // Cleared directly rather than through FocusControl, so the control's DoExit does not run.
    active_ = nullptr;
    if (HandleAllocated()) Window()->ClearFocus();
  }
}

bool TForm::ReadProperty(const std::string& name, const TValue& value, TReadContext& context) {
  if (name == "ClientWidth") SetClientWidth(value.AsInt());
  else if (name == "ClientHeight") SetClientHeight(value.AsInt());
  else if (name == "Color") {
    TColor c;
    if (!IdentToColor(value.AsIdent(), &c)) throw EReadError("Unknown colour " + value.AsIdent());
    SetColor(c);
  } else if (name == "BorderStyle") {
    static const std::pair<const char*, TBorderStyle> styles[] = {
        {"bsNone", TBorderStyle::bsNone},         {"bsSingle", TBorderStyle::bsSingle},
        {"bsSizeable", TBorderStyle::bsSizeable}, {"bsDialog", TBorderStyle::bsDialog},
        {"bsToolWindow", TBorderStyle::bsToolWindow}, {"bsSizeToolWin", TBorderStyle::bsSizeToolWin}};
    bool found = false;
    for (auto& [ident, style] : styles)
      if (value.AsIdent() == ident) SetBorderStyle(style), found = true;
    if (!found) throw EReadError("Unknown border style " + value.AsIdent());
  } else if (name == "BorderIcons") {
    if (value.kind != TValue::Kind::Set) throw EReadError("BorderIcons needs a set");
    // Starts with every icon off, so the set is the complete list: [biSystemMenu, biMinimize]
    // leaves maximize off. biHelp is accepted but has no effect.
    TBorderIcons icons{false, false, false};
    for (const std::string& s : value.set) {
      if (s == "biSystemMenu") icons.systemMenu = true;
      else if (s == "biMinimize") icons.minimize = true;
      else if (s == "biMaximize") icons.maximize = true;
      else if (s != "biHelp") throw EReadError("Unknown border icon " + s);
    }
    SetBorderIcons(icons);
  } else if (name == "PixelsPerInch") SetPixelsPerInch(value.AsInt());
  else if (name == "TextHeight") SetDesignTextHeight(value.AsInt());
  else if (name == "OnCreate") SetOnCreate(context.Handler<TNotifyEvent>(value));
  else if (name == "Position") {
    if (value.AsIdent() != "poDesigned") throw EReadError("Only poDesigned is supported for Position");
  } else return TWinControl::ReadProperty(name, value, context);
  return true;
}
