// TForm: a top-level window built from its form description. It owns the
// components the description creates, keeps track of the keyboard focus
// among its controls (tab order, first focus, focus moves that run the
// losing control's exit behaviour first), handles the window's own keys
// (Tab, Alt+F4), scales its layout to the screen at creation and asks the
// application to end when the main window closes.
//
// Ownership: owned by the application (or any owner); destroying the form
// destroys its components first, then the native window. Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "Controls.h"
#include "Events.h"

class TFormBindings;

class TForm : public TWinControl, protected TWindowSink {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  // The class name the form description's root names ("TForm1").
  virtual std::string ClassName() const { return "TForm"; }

  // Reads the description, scales for the screen, then runs OnCreate; an
  // error escaping OnCreate is shown and the form is still created.
  void InitializeForm();

  // The native window, made on first use (hidden until shown).
  TNativeWindow* Handle();

  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  void SetClientWidth(int v) { SetWidth(v); }
  void SetClientHeight(int v) { SetHeight(v); }

  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle style);
  TBorderIcons BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(TBorderIcons icons);
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  int PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int value) { pixelsPerInch_ = value; }
  // The height of "0" in the font when the layout was designed.
  int DesignTextHeight() const { return designTextHeight_; }
  void SetDesignTextHeight(int value) { designTextHeight_ = value; }

  const TNotifyEvent& OnCreate() const { return onCreate_; }
  void SetOnCreate(TNotifyEvent handler) { onCreate_ = std::move(handler); }

  void Show();
  void Hide();
  bool Showing() const { return showing_; }
  // Asks the window to close; the main window's closing ends the application.
  void Close();

  // The control that has the keyboard focus, or null.
  TWinControl* ActiveControl() const { return active_; }
  // Moves the focus to control. The control losing it runs its exit
  // behaviour first; if that raises, the focus stays and the error goes on.
  void FocusControl(TWinControl* control);
  // The next control in tab order after current that can take the focus.
  TWinControl* FindNextControl(TWinControl* current, bool forward) const;
  void SelectNext(TWinControl* current, bool forward);

  // The window's own keys, seen before the focused control's: true when used.
  bool DialogKey(TWinControl* control, uint16_t key, TShiftState shift);

  // Raw window notifications (also used by tests).
  void PeerCloseRequest() noexcept override;
  void PeerActivate() noexcept override;
  void PeerDeactivate() noexcept override;
  using TWinControl::PeerKeyDown;
  using TWinControl::PeerMouseDown;
  using TWinControl::PeerMouseUp;

  bool ReadProperty(const std::string& name, const TValue& value, TReadContext& context) override;

  // Multiplies every control's bounds and the client size by num / den.
  void ScaleBy(int num, int den);

 protected:
  // The description text (empty: none) and the members and handlers it may
  // name.
  virtual std::string_view FormDescription() const { return {}; }
  virtual void DeclareBindings(TFormBindings& bindings) {}

  std::unique_ptr<TNativeControl> CreatePeer(TNativeControl* parentPeer) override;
  void InitPeer() override;
  void KeyDown(uint16_t& key, TShiftState shift) override;
  void BoundsChanged() override;

 private:
  void ScaleForScreen();
  void ControlDestroying(TWinControl* control);
  void ControlLostAbility(TWinControl* control);
  TNativeWindow* Window() const { return static_cast<TNativeWindow*>(Peer()); }

  TBorderStyle borderStyle_ = TBorderStyle::bsSizeable;
  TBorderIcons borderIcons_;
  TColor color_ = clBtnFace;
  int pixelsPerInch_ = 96;
  int designTextHeight_ = 13;
  TNotifyEvent onCreate_;
  TWinControl* active_ = nullptr;
  bool showing_ = false;
  bool activatedOnce_ = false;
  friend class TWinControl;
};
