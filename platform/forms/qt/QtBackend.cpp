/*
 * Implements the backend interface on Qt: it hands out widget peers, measures text, runs the modal
 * boxes and drives the event loop. The backend object holds the QApplication as a member, so Qt
 * lives exactly as long as the backend. Window and control creation is passed on to the factory
 * functions, while the message and password boxes are built on the stack and run their own nested
 * loops. Work and the session end come back to the portable code through stored or queued
 * functions.
 */
#include "QtBackend.h"
#include "NativeBackend.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSessionManager>
#include <QVBoxLayout>

#include "Dialogs.h"
#include "QtInternal.h"

namespace {

class QtBackend : public TBackend {
 public:
  // QApplication keeps the reference to argc and the argv pointer, so both must stay valid for the
  // backend's whole life.
  QtBackend(int& argc, char** argv) : app_(argc, argv) {
    // The loop ends through QuitLoop alone; otherwise Qt would leave it as soon as the last
    // visible window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // When the desktop session ends the program agrees at once and stores
    // nothing.
    QObject::connect(&app_, &QGuiApplication::commitDataRequest, &app_, [this](QSessionManager&) {
      // Until SetSessionEndHandler has been called there is nothing to run.
      if (sessionEnd_) sessionEnd_();
    });
  }

  std::unique_ptr<TNativeWindow> CreateWindow(TControlSink* input, TWindowSink* sink) override {
    return MakeQtWindow(input, sink);
  }
  std::unique_ptr<TNativeControl> CreateButton(TNativeControl* parent, TControlSink* sink) override {
    return MakeQtButton(parent, sink);
  }
  std::unique_ptr<TNativeCustomControl> CreateCustomControl(TNativeControl* parent, TControlSink* sink) override {
    return MakeQtCustom(parent, sink);
  }
  std::unique_ptr<TNativeEdit> CreateEdit(TNativeControl* parent, TControlSink* sink) override {
    return MakeQtEdit(parent, sink);
  }

  int ScreenPixelsPerInch() override {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 96 dots per inch is assumed.
    return screen != nullptr ? qRound(screen->logicalDotsPerInchY()) : 96;
  }
  // The height belongs to the font, so the text is not looked at.
  int TextHeight(const TFontDesc& font, const std::string&) override {
    return QFontMetrics(ToQFont(font)).height();
  }
  int TextWidth(const TFontDesc& font, const std::string& utf8) override {
    return QFontMetrics(ToQFont(font)).horizontalAdvance(QString::fromStdString(utf8));
  }

  int MessageBox(TNativeWindow* owner, const std::string& text, const std::string& caption,
                 unsigned flags) override {
    // Without an owner the box gets no parent and stands as a window of its own.
    QMessageBox box(WidgetOf(owner));
    box.setWindowTitle(QString::fromStdString(caption));
    box.setText(QString::fromStdString(text));
    // The flags pack three choices in separate hex digits: the lowest picks the buttons, the
    // second the icon, the third the default button.
    switch (flags & 0xF0) {
      case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
      default: break;
    }
    QPushButton* ok = box.addButton("OK", QMessageBox::AcceptRole);
    QPushButton* cancel = nullptr;
    if ((flags & 0x0F) == MB_OKCANCEL) cancel = box.addButton("Cancel", QMessageBox::RejectRole);
    // A request for the second button counts only if Cancel exists; a box with OK alone keeps OK
    // as default.
    box.setDefaultButton((flags & 0xF00) == MB_DEFBUTTON2 && cancel != nullptr ? cancel : ok);
    // With OK alone, Escape and the close button answer OK, so such a box returns IDOK however it
    // is dismissed.
    box.setEscapeButton(cancel != nullptr ? cancel : ok);
    box.exec();
    // The null test keeps a box without Cancel from matching when no clicked button is reported.
    return box.clickedButton() == cancel && cancel != nullptr ? IDCANCEL : IDOK;
  }

  bool PasswordBox(TNativeWindow* owner, const std::string& caption, const std::string& prompt,
                   std::string* password) override {
    QDialog dialog(WidgetOf(owner));
    dialog.setWindowTitle(QString::fromStdString(caption));
    // The layout gives the widgets added to it the dialog as parent, so they are deleted with it
    // when the function returns.
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QString::fromStdString(prompt)));
    auto* edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton("OK", QDialogButtonBox::AcceptRole);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    edit->setFocus();
    // On Cancel the caller's string is left untouched.
    if (dialog.exec() != QDialog::Accepted) return false;
    *password = edit->text().toStdString();
    return true;
  }

  void SetApplicationTitle(const std::string& utf8) override {
    // The desktop groups and names the program's windows by this (the
    // window's class on X11).
    QCoreApplication::setApplicationName(QString::fromStdString(utf8));
  }

  // A queued call runs later from the event loop even when posted from the GUI thread, so the work
  // never runs inside the caller.
  void Post(std::function<void()> work) override {
    QMetaObject::invokeMethod(&app_, std::move(work), Qt::QueuedConnection);
  }
  void RunLoop() override { QApplication::exec(); }
  // Makes the exec() in RunLoop return.
  void QuitLoop() override { QCoreApplication::exit(0); }
  // Handles what is pending and returns; event handlers run inside this call, so the caller's
  // state may have changed afterwards.
  void ProcessMessages() override { QCoreApplication::processEvents(); }
  void SetSessionEndHandler(std::function<void()> handler) override { sessionEnd_ = std::move(handler); }

 private:
  QApplication app_;
  std::function<void()> sessionEnd_;
};

}  // namespace

std::unique_ptr<TBackend> CreateQtBackend(int& argc, char** argv) {
  return std::make_unique<QtBackend>(argc, argv);
}

// Linking this definition is what makes Qt the program's backend.
std::unique_ptr<TBackend> CreateNativeBackend(int& argc, char** argv) { return CreateQtBackend(argc, argv); }
