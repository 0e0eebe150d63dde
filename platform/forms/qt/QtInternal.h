// Shared pieces of the Qt backend.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Backend.h"

QFont ToQFont(const TFontDesc& font);
QColor ToQColor(TColor color);
uint16_t ToVirtualKey(int qtKey);
TShiftState ToShift(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons = Qt::NoButton);

// Raw input of a widget to its sink; true when the event was one of them.
bool ForwardInput(QWidget* widget, QEvent* event, TControlSink* sink, QWidget* coordinates);

// The top-level window of a form.
class QtWindowWidget : public QWidget {
 public:
  QtWindowWidget(TControlSink* input, TWindowSink* sink);
  TControlSink* input_;
  TWindowSink* sink_;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
};

class QtButtonWidget : public QPushButton {
 public:
  QtButtonWidget(QWidget* parent, TControlSink* sink);
  TControlSink* sink_;

 protected:
  bool event(QEvent* event) override;
};

// A custom-painted control with its scroll bars (the grid).
class QtCustomWidget : public QAbstractScrollArea {
 public:
  QtCustomWidget(QWidget* parent, TControlSink* sink);
  TControlSink* sink_;

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void scrollContentsBy(int, int) override {}
};

std::unique_ptr<TNativeWindow> MakeQtWindow(TControlSink* input, TWindowSink* sink);
std::unique_ptr<TNativeControl> MakeQtButton(TNativeControl* parent, TControlSink* sink);
std::unique_ptr<TNativeCustomControl> MakeQtCustom(TNativeControl* parent, TControlSink* sink);
std::unique_ptr<TNativeEdit> MakeQtEdit(TNativeControl* parent, TControlSink* sink);
QWidget* WidgetOf(TNativeControl* control);
