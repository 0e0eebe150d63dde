/*
 * Ties the application object to the backend from start to end. The constructor derives the title
 * and registers the session-end handler, Run shows the main window and enters the loop, and
 * Terminate or EndSession leaves it. terminated_ and running_ tell those paths whether a loop is
 * there to quit.
 */
#include "Application.h"

#include "Backend.h"
#include "Dialogs.h"
#include "Forms.h"

TApplication* Application = nullptr;

std::string ExtractFilePath(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string TitleFromExeName(const std::string& path) {
  size_t slash = path.find_last_of("/\\:");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Cuts at the first full stop, not the last: "/opt/ReNumero.v2.exe" gives "ReNumero", then
  // "Renumero".
  name = name.substr(0, name.find('.'));
  if (name.empty()) return name;
  // The first character may take several bytes; only later ones are lowered.
  size_t first = 1;
  while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80) ++first;
  for (size_t i = first; i < name.size(); ++i)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = static_cast<char>(name[i] - 'A' + 'a');
  return name;
}

std::string ErrorDisplayText(const std::string& message) {
  // "Disk full" gains a full stop; "Disk full." and "Failed (5)" stay, as ")" sorts before ".".
  // The unsigned cast makes the bytes of multi-byte characters count as high.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

TApplication::TApplication(TComponent* owner) : TComponent(owner) {
  exeName_ = ProgramFilePath();
  title_ = TitleFromExeName(exeName_);
  Application = this;
  Backend().SetApplicationTitle(title_);
  Backend().SetSessionEndHandler([this] { EndSession(); });
}

TApplication::~TApplication() {
  // Shutdown: the main window is hidden, then every form is destroyed with
  // its components.
  if (mainForm_ != nullptr) mainForm_->Hide();
  while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
  // The handler captured this object, so it must not outlive it.
  Backend().SetSessionEndHandler(nullptr);
  if (Application == this) Application = nullptr;
}

void TApplication::FormCreated(TForm* form) {
  if (mainForm_ == nullptr) mainForm_ = form;
}

void TApplication::FormDestroying(TForm* form) {
  if (mainForm_ == form) mainForm_ = nullptr;
}

void TApplication::SetTitle(const std::string& title) {
  title_ = title;
  Backend().SetApplicationTitle(title_);
}

void TApplication::Run() {
  if (mainForm_ != nullptr) mainForm_->Show();
  // A request handled before Run, say through ProcessMessages, found no loop to quit; entering one
  // now would never end.
  if (terminated_) return;
  running_ = true;
  Backend().RunLoop();
  running_ = false;
}

void TApplication::Terminate() {
  Backend().Post([this] {
    if (terminated_) return;
    terminated_ = true;
    if (running_) Backend().QuitLoop();
  });
}

void TApplication::ProcessMessages() { Backend().ProcessMessages(); }

void TApplication::EndSession() {
  terminated_ = true;
  if (running_) Backend().QuitLoop();
}

void TApplication::HandleException(TObject* sender) {
  try {
    // Rethrows the current exception to sort it by type; outside a catch block this would end the
    // program.
    throw;
  } catch (const EAbort&) {
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(Exception("Unknown error"));
  }
}

void TApplication::ShowException(const std::exception& error) {
  std::string message = error.what();
  TNativeWindow* owner = mainForm_ != nullptr && mainForm_->HandleAllocated() ? mainForm_->Handle() : nullptr;
  Backend().MessageBox(owner, ErrorDisplayText(message), title_, MB_OK | MB_ICONERROR);
}
