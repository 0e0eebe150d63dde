// Native windows and controls as Qt widgets. Widgets take no focus and no
// key of their own: focus moves, Tab and every click rule are decided by the
// portable components, which get the raw events.
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include "QtInternal.h"

void PaintWithCanvas(QPainter& painter, TControlSink* sink);  // QtCanvas.cpp

namespace {

TMouseButton ToButton(Qt::MouseButton b) {
  if (b == Qt::RightButton) return TMouseButton::mbRight;
  if (b == Qt::MiddleButton) return TMouseButton::mbMiddle;
  return TMouseButton::mbLeft;
}

// Sets the colour for the disabled state too, unlike SetTextColor.
void SetPaletteColor(QWidget* w, QPalette::ColorRole role, TColor color) {
  QPalette p = w->palette();
  p.setColor(role, ToQColor(color));
  w->setPalette(p);
}

// Text colours leave the disabled look to the style (grey text).
void SetTextColor(QWidget* w, QPalette::ColorRole role, TColor color) {
  QPalette p = w->palette();
  p.setColor(QPalette::Active, role, ToQColor(color));
  p.setColor(QPalette::Inactive, role, ToQColor(color));
  w->setPalette(p);
}

// The common part of every peer: the widget (which Qt may delete with its
// parent first, hence the guarded pointer) and the plain settings.
template <class Base, class W>
class QtPeer : public Base {
 public:
  // Takes ownership of the widget, even when the widget also has a Qt parent.
  explicit QtPeer(W* widget) : w_(widget) {}
  // If the parent widget went first, the guarded pointer is already null and the delete does
  // nothing. Otherwise the widget goes now and takes its child widgets along, which empties the
  // pointers of their peers.
  ~QtPeer() override { delete w_.data(); }
  void SetBounds(int left, int top, int width, int height) override {
    if (w_) w_->setGeometry(left, top, width, height);
  }
  void SetVisible(bool visible) override {
    if (w_) w_->setVisible(visible);
  }
  void SetEnabled(bool enabled) override {
    if (w_) w_->setEnabled(enabled);
  }
  void SetText(const std::string& utf8) override {
    // ApplyText is reached only through this check, so its overrides may use the widget without
    // testing it.
    if (w_) ApplyText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  }
  void SetFont(const TFontDesc& font) override {
    if (!w_) return;
    w_->setFont(ToQFont(font));
    SetTextColor(w_, QPalette::WindowText, font.color);
    // Both roles are set because buttons draw their caption in ButtonText and plain widgets use
    // WindowText.
    SetTextColor(w_, QPalette::ButtonText, font.color);
  }
  void SetColor(TColor color) override {
    if (!w_) return;
    SetPaletteColor(w_, QPalette::Window, color);
    // Input fields paint their background in Base, other widgets in Window, so both get the
    // colour.
    SetPaletteColor(w_, QPalette::Base, color);
    // A child widget does not fill itself with its Window colour unless told to.
    w_->setAutoFillBackground(true);
  }
  void SetFocus() override {
    if (w_) w_->setFocus(Qt::OtherFocusReason);
  }
  bool Focused() const override { return w_ && w_->hasFocus(); }
  void Invalidate() override {
    // Only schedules a repaint; several calls before the next pass of the event loop merge into
    // one.
    if (w_) w_->update();
  }
  void Update() override {
    // Paints before returning, which makes sense only for a widget on the screen.
    if (w_ && w_->isVisible()) w_->repaint();
  }
  W* Widget() const { return w_.data(); }

 protected:
  // The default suits windows, whose text is the title; the other peers override it.
  virtual void ApplyText(const QString& text) { w_->setWindowTitle(text); }
  QPointer<W> w_;
};

// Peer of a top-level window. Showing and hiding go through Show and Hide, and the fixed_ flag
// decides how a new size must be applied.
class QtWindow : public QtPeer<TNativeWindow, QtWindowWidget> {
 public:
  explicit QtWindow(QtWindowWidget* w) : QtPeer(w) {}
  void SetBounds(int left, int top, int width, int height) override {
    if (!w_) return;
    // For a window, move places the outer frame while the size below is that of the area inside
    // it.
    w_->move(left, top);
    // A fixed size is a minimum equal to the maximum, so a plain resize would be held at the old
    // size; the limits have to move with it.
    if (fixed_) w_->setFixedSize(width, height);
    else w_->resize(width, height);
  }
  void SetBorder(TBorderStyle style, TBorderIcons icons) override {
    if (!w_) return;
    // CustomizeWindowHint drops Qt's default decorations, so the window gets just the ones added
    // below. A bsDialog with all three icons asked for ends with a title, a system menu and a
    // close button, but no minimize or maximize.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
    if (style != TBorderStyle::bsNone) flags |= Qt::WindowTitleHint;
    else flags |= Qt::FramelessWindowHint;
    if (icons.systemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons.minimize && style != TBorderStyle::bsDialog) flags |= Qt::WindowMinimizeButtonHint;
    if (icons.maximize && (style == TBorderStyle::bsSizeable || style == TBorderStyle::bsSingle))
      flags |= Qt::WindowMaximizeButtonHint;
    fixed_ = style != TBorderStyle::bsSizeable && style != TBorderStyle::bsSizeToolWin;
    // Read before the flags change, because setWindowFlags rebuilds the window. It also hides it,
    // so a visible window needs Show again afterwards.
    QRect g = w_->geometry();
    w_->setWindowFlags(flags);
    // Turning sizeable again must lift the limits an earlier fixed style left behind.
    if (fixed_) w_->setFixedSize(g.size());
    else w_->setMinimumSize(0, 0), w_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  void Show() override {
    if (!w_) return;
    w_->show();
    // The main window is the active one when it appears.
    w_->raise();
    w_->activateWindow();
  }
  void Hide() override {
    if (w_) w_->hide();
  }
  void Minimize() override {
    if (w_) w_->showMinimized();
  }
  bool Minimized() const override { return w_ && w_->isMinimized(); }
  // Moves the focus from the child control to the window itself, whose widget then gets the keys
  // and passes them to its input sink.
  void ClearFocus() override {
    if (w_) w_->setFocus(Qt::OtherFocusReason);
  }
  // Ignored: a window appears and disappears through Show and Hide.
  void SetVisible(bool) override {}

 private:
  bool fixed_ = false;
};

class QtButton : public QtPeer<TNativeControl, QtButtonWidget> {
 public:
  explicit QtButton(QtButtonWidget* w) : QtPeer(w) {}

 protected:
  void ApplyText(const QString& text) override { w_->setText(text); }
};

class QtCustom : public QtPeer<TNativeCustomControl, QtCustomWidget> {
 public:
  explicit QtCustom(QtCustomWidget* w) : QtPeer(w) {}
  // Sets a scroll bar to the state the control has worked out; nothing is reported back to the
  // control.
  void SetScrollInfo(TScrollBarKind kind, const TScrollInfo& info) override {
    if (!w_) return;
    bool vertical = kind == TScrollBarKind::sbVertical;
    QScrollBar* bar = vertical ? w_->verticalScrollBar() : w_->horizontalScrollBar();
    // The signals are held so that a change made by the program is not taken for scrolling by the
    // user.
    QSignalBlocker block(bar);
    // The range goes first because setValue clamps to the range in force: going from 0..10 to
    // 0..100 with position 50, the other order would stop at 10.
    bar->setRange(info.min, info.max);
    bar->setPageStep(std::max(1, info.page));
    bar->setValue(info.pos);
    Qt::ScrollBarPolicy policy = info.visible ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (vertical) w_->setVerticalScrollBarPolicy(policy);
    else w_->setHorizontalScrollBarPolicy(policy);
  }
  // The viewport is the area left inside the frame and the scroll bars, which is where the control
  // paints.
  int ClientWidth() const override { return w_ ? w_->viewport()->width() : 0; }
  int ClientHeight() const override { return w_ ? w_->viewport()->height() : 0; }
  void Invalidate() override {
    // The content is painted on the viewport, so that is the widget to refresh; updating the
    // scroll area would not schedule it.
    if (w_) w_->viewport()->update();
  }
  void Update() override {
    // The rows and the scroll bars now, without the event loop.
    if (w_ && w_->isVisible()) w_->repaint();
  }
  void SetColor(TColor color) override {
    if (!w_) return;
    // Just the palette changes; the viewport does not fill itself, so the background is up to the
    // control's own painting.
    SetPaletteColor(w_->viewport(), QPalette::Window, color);
  }

 protected:
  // A custom control has no native caption; anything it shows comes from its painting.
  void ApplyText(const QString&) override {}
};

// The line edit placed over a control for editing in place. It keeps the typing and caret keys and
// sends the navigation keys to the owner's sink.
class QtEditWidget : public QLineEdit {
 public:
  QtEditWidget(QWidget* parent, TControlSink* sink) : QLineEdit(parent), sink_(sink) {
    setFocusPolicy(Qt::NoFocus);
    setFrame(false);
    // Starts hidden and appears when the peer's SetVisible asks for it.
    hide();
  }
  TControlSink* sink_;

 protected:
  // Sorts key presses before QLineEdit sees them. Home moves the caret as usual, while Ctrl+Home
  // goes to the sink; likewise Delete removes a character, but Ctrl+Delete is the owner's.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(event);
      uint16_t vk = ToVirtualKey(k->key());
      bool ctrl = (k->modifiers() & Qt::ControlModifier) != 0;
      // Keys that move between cells, end the edit or act on the record
      // belong to the owner.
      if (vk == VK_TAB || vk == VK_RETURN || vk == VK_ESCAPE || vk == VK_UP || vk == VK_DOWN ||
          vk == VK_PRIOR || vk == VK_NEXT || vk == VK_F4 || vk == VK_F2 || vk == VK_INSERT ||
          (ctrl && (vk == VK_DELETE || vk == VK_HOME || vk == VK_END))) {
        sink_->PeerKeyDown(vk, ToShift(k->modifiers()));
        // Reported as handled whatever the sink did, so the key neither edits the text nor travels
        // on to the parent widget.
        return true;
      }
    }
    // Qt asks with this event before it treats a key as a shortcut; accepting makes the key arrive
    // as an ordinary key press.
    if (event->type() == QEvent::ShortcutOverride) {
      // Tab must reach event() above rather than move Qt's focus.
      event->accept();
      return true;
    }
    return QLineEdit::event(event);
  }
  // Refuses Qt's own Tab navigation, so the focus stays until the components move it.
  bool focusNextPrevChild(bool) override { return false; }
};

// Peer of the in-place editor. It reports changes typed by the user, and while shown it stands in
// for its owner as the keyboard target.
class QtEdit : public QtPeer<TNativeEdit, QtEditWidget> {
 public:
  explicit QtEdit(QtEditWidget* w) : QtPeer(w) {
    // The widget is also the context object, so the connection ends with it.
    QObject::connect(w, &QLineEdit::textChanged, w, [this](const QString&) {
      if (!applying_ && onChange_) onChange_();
    });
  }
  std::string Text() const override { return w_ ? w_->text().toStdString() : std::string(); }
  void SelectAll() override {
    if (w_) w_->selectAll();
  }
  void SetOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }
  void SetVisible(bool visible) override {
    if (!w_) return;
    // While shown, the editor takes the keyboard (and the input method)
    // whenever its owner is given the focus.
    QWidget* owner = Owner();
    // Asked before anything changes, since hiding a focused editor moves the focus away. hasFocus
    // follows the focus proxy, so it is also true while the editor holds the focus for its owner.
    bool ownerFocused = owner != nullptr && owner->hasFocus();
    w_->setVisible(visible);
    // Hiding removes the proxy; otherwise focus given to the owner would still be directed to the
    // hidden editor.
    if (owner != nullptr) owner->setFocusProxy(visible ? w_.data() : nullptr);
    // Gives the focus anew through the changed proxy: to the editor when it was just shown, back
    // to the owner when it was hidden.
    if (owner != nullptr && ownerFocused) owner->setFocus(Qt::OtherFocusReason);
  }
  void SetFocus() override {
    // A hidden editor refuses the focus, which leaves the keys with the control beneath it.
    if (w_ && w_->isVisible()) w_->setFocus(Qt::OtherFocusReason);
  }
  void SetBounds(int left, int top, int width, int height) override {
    if (w_) w_->setGeometry(left, top, width, height);
  }

 protected:
  void ApplyText(const QString& text) override {
    // setText emits textChanged before it returns; the flag keeps that from reaching onChange_ as
    // if the user had typed.
    applying_ = true;
    w_->setText(text);
    applying_ = false;
  }

 private:
  // The scroll area whose viewport the editor stands on, if any.
  QWidget* Owner() const {
    // On a custom control the parent is the viewport, and the scroll area one level up is the
    // widget that takes the focus. For another parent, that parent itself is the owner.
    QWidget* parent = w_ ? w_->parentWidget() : nullptr;
    if (parent != nullptr && qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) != nullptr)
      return parent->parentWidget();
    return parent;
  }
  bool applying_ = false;
  std::function<void()> onChange_;
};

}  // namespace

// ---- widgets ----------------------------------------------------------------

bool ForwardInput(QWidget* widget, QEvent* event, TControlSink* sink, QWidget* coordinates) {
  // Translates a raw Qt event into calls on the sink. True means the event is used up; false
  // leaves it to the caller to pass on to Qt's own handling. Mouse positions are converted from
  // the receiving widget to the coordinates widget.
  switch (event->type()) {
    case QEvent::KeyPress: {
      auto* k = static_cast<QKeyEvent*>(event);
      uint16_t vk = ToVirtualKey(k->key());
      // One press can give two calls: the A key sends the code 'A' and then the text "a". A key
      // without a virtual code, such as an accented letter, sends just its text.
      if (vk != 0) sink->PeerKeyDown(vk, ToShift(k->modifiers()));
      QString text = k->text();
      // Control characters are not text: Enter and Backspace go out as key-downs only, and so do
      // combinations with Ctrl or Alt.
      if (!text.isEmpty() && text.at(0).unicode() >= 0x20 && text.at(0).unicode() != 0x7F &&
          !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        sink->PeerKeyPress(text.toStdString());
      return true;
    }
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(event);
      // Releases made by auto-repeat are dropped, so a held key gives many key-downs but a single
      // key-up.
      if (uint16_t vk = ToVirtualKey(k->key()); vk != 0 && !k->isAutoRepeat())
        sink->PeerKeyUp(vk, ToShift(k->modifiers()));
      return true;
    }
    case QEvent::MouseButtonPress:
    // Qt sends a double click in place of the second press, so it is passed on as a press marked
    // ssDouble; its release follows as usual.
    case QEvent::MouseButtonDblClick: {
      auto* m = static_cast<QMouseEvent*>(event);
      QPoint p = coordinates->mapFrom(widget, m->position().toPoint());
      TShiftState s = ToShift(m->modifiers(), m->buttons());
      if (event->type() == QEvent::MouseButtonDblClick) s = s | ssDouble;
      sink->PeerMouseDown(ToButton(m->button()), s, p.x(), p.y());
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* m = static_cast<QMouseEvent*>(event);
      QPoint p = coordinates->mapFrom(widget, m->position().toPoint());
      // The button just released is no longer among the held ones, so the shift state lacks it;
      // the first argument tells which it was.
      sink->PeerMouseUp(ToButton(m->button()), ToShift(m->modifiers(), m->buttons()), p.x(), p.y());
      return true;
    }
    case QEvent::MouseMove: {
      auto* m = static_cast<QMouseEvent*>(event);
      QPoint p = coordinates->mapFrom(widget, m->position().toPoint());
      sink->PeerMouseMove(ToShift(m->modifiers(), m->buttons()), p.x(), p.y());
      return true;
    }
    case QEvent::Wheel: {
      auto* w = static_cast<QWheelEvent*>(event);
      // The vertical turn is passed on unscaled: an ordinary wheel gives 120 a notch, positive
      // when turned away from the user.
      sink->PeerMouseWheel(ToShift(w->modifiers()), w->angleDelta().y());
      return true;
    }
    default:
      return false;
  }
}

QtWindowWidget::QtWindowWidget(TControlSink* input, TWindowSink* sink)
    : QWidget(nullptr), input_(input), sink_(sink) {
  setFocusPolicy(Qt::NoFocus);
  // Keeps this window out of Qt's decision to quit when windows close.
  setAttribute(Qt::WA_QuitOnClose, false);
}

// Keys arrive here when the window itself has the focus, as after ClearFocus, and go to the input
// sink; other events stay with Qt.
bool QtWindowWidget::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
    return ForwardInput(this, event, input_, this);
  return QWidget::event(event);
}

void QtWindowWidget::closeEvent(QCloseEvent* event) {
  // The portable form decides; the window only goes when it is hidden.
  event->ignore();
  sink_->PeerCloseRequest();
}

void QtWindowWidget::changeEvent(QEvent* event) {
  // The event comes for both gaining and losing activation, so the present state tells which it
  // was.
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow()) sink_->PeerActivate();
    else sink_->PeerDeactivate();
  }
  QWidget::changeEvent(event);
}

QtButtonWidget::QtButtonWidget(QWidget* parent, TControlSink* sink) : QPushButton(parent), sink_(sink) {
  // The policy stops Qt from focusing the button on a click or Tab; SetFocus on the peer still
  // works.
  setFocusPolicy(Qt::NoFocus);
  setAutoDefault(false);
}

bool QtButtonWidget::event(QEvent* event) {
  bool mouse = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease;
  // A disabled button gets neither a sink call nor a pressed look from the mouse.
  if (!isEnabled() && mouse) return QPushButton::event(event);
  // A forwarded event never reaches QPushButton, so Qt makes no click of its own besides the one
  // the component decides on.
  if (ForwardInput(this, event, sink_, this)) {
    // Keep the pressed look; the click itself is the portable button's.
    if (event->type() == QEvent::MouseButtonPress) setDown(true);
    if (event->type() == QEvent::MouseButtonRelease) setDown(false);
    return true;
  }
  return QPushButton::event(event);
}

// A scroll area whose content the control paints itself. Input on the viewport and actions on the
// scroll bars are reported to the sink, which decides what to scroll.
QtCustomWidget::QtCustomWidget(QWidget* parent, TControlSink* sink) : QAbstractScrollArea(parent), sink_(sink) {
  setFocusPolicy(Qt::NoFocus);
  viewport()->setFocusPolicy(Qt::NoFocus);
  viewport()->setAutoFillBackground(false);
  viewport()->setMouseTracking(false);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(2);
  auto scroll = [this](TScrollBarKind kind, QScrollBar* bar) {
    // actionTriggered comes from actions on the bar and not from setValue, so positions set in
    // SetScrollInfo do not return here.
    connect(bar, &QScrollBar::actionTriggered, this, [this, kind, bar](int action) {
      TScrollCode code;
      switch (action) {
        case QAbstractSlider::SliderSingleStepAdd: code = TScrollCode::scLineDown; break;
        case QAbstractSlider::SliderSingleStepSub: code = TScrollCode::scLineUp; break;
        case QAbstractSlider::SliderPageStepAdd: code = TScrollCode::scPageDown; break;
        case QAbstractSlider::SliderPageStepSub: code = TScrollCode::scPageUp; break;
        case QAbstractSlider::SliderToMinimum: code = TScrollCode::scTop; break;
        case QAbstractSlider::SliderToMaximum: code = TScrollCode::scBottom; break;
        case QAbstractSlider::SliderMove: code = TScrollCode::scTrack; break;
        default: return;
      }
      // At this moment the slider position already reflects the action while value() is still the
      // old one, hence sliderPosition.
      sink_->PeerScroll(kind, code, bar->sliderPosition());
    });
    // A drag sends a run of scTrack codes; letting go adds one scPosition with the final place.
    connect(bar, &QScrollBar::sliderReleased, this,
            [this, kind, bar] { sink_->PeerScroll(kind, TScrollCode::scPosition, bar->sliderPosition()); });
  };
  scroll(TScrollBarKind::sbVertical, verticalScrollBar());
  scroll(TScrollBarKind::sbHorizontal, horizontalScrollBar());
}

bool QtCustomWidget::event(QEvent* event) {
  // Keys arrive at the scroll area because it holds the focus, whereas mouse and wheel events come
  // through viewportEvent.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
    return ForwardInput(this, event, sink_, viewport());
  return QAbstractScrollArea::event(event);
}

bool QtCustomWidget::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) {
    // Reported from the viewport, so a scroll bar that appears or goes also counts as a change of
    // size.
    sink_->PeerResize(viewport()->width(), viewport()->height());
    // False lets the viewport carry on with its own handling of the event.
    return false;
  }
  if (ForwardInput(viewport(), event, sink_, viewport())) return true;
  return QAbstractScrollArea::viewportEvent(event);
}

void QtCustomWidget::paintEvent(QPaintEvent*) {
  // The painter must open on the viewport; Qt does not allow painting on the scroll area itself
  // from here.
  QPainter painter(viewport());
  PaintWithCanvas(painter, sink_);
}

// ---- factories ----------------------------------------------------------------

QWidget* WidgetOf(TNativeControl* control) {
  // No control gives no widget, which makes a widget created with it as parent a top-level one.
  if (control == nullptr) return nullptr;
  // The peers share no base that exposes the widget, so each class is tried in turn; a new peer
  // class needs its line here. The result is also null when Qt has already deleted the widget.
  if (auto* w = dynamic_cast<QtWindow*>(control)) return w->Widget();
  if (auto* b = dynamic_cast<QtButton*>(control)) return b->Widget();
  if (auto* c = dynamic_cast<QtCustom*>(control)) return c->Widget();
  if (auto* e = dynamic_cast<QtEdit*>(control)) return e->Widget();
  return nullptr;
}

// The widget keeps plain pointers to both sinks, so they must outlive the returned peer.
std::unique_ptr<TNativeWindow> MakeQtWindow(TControlSink* input, TWindowSink* sink) {
  return std::make_unique<QtWindow>(new QtWindowWidget(input, sink));
}

// The new widget has two owners, the parent widget and the returned peer; the guarded pointer in
// the peer lets either go first.
std::unique_ptr<TNativeControl> MakeQtButton(TNativeControl* parent, TControlSink* sink) {
  return std::make_unique<QtButton>(new QtButtonWidget(WidgetOf(parent), sink));
}

std::unique_ptr<TNativeCustomControl> MakeQtCustom(TNativeControl* parent, TControlSink* sink) {
  return std::make_unique<QtCustom>(new QtCustomWidget(WidgetOf(parent), sink));
}

std::unique_ptr<TNativeEdit> MakeQtEdit(TNativeControl* parent, TControlSink* sink) {
  // Over a custom control the editor stands on its viewport, in the same
  // coordinates the control paints in.
  QWidget* on = WidgetOf(parent);
  if (auto* custom = dynamic_cast<QtCustom*>(parent); custom != nullptr && custom->Widget() != nullptr)
    on = custom->Widget()->viewport();
  return std::make_unique<QtEdit>(new QtEditWidget(on, sink));
}
