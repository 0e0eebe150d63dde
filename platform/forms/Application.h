// TApplication: the program's application object (global `Application`).
// It creates the forms (the first becomes the main window), runs the message
// loop, takes the queued request to end, names the program (its title) and
// shows errors that escape handlers (the default error display).
//
// Ownership: owns every form it creates and destroys them at its end.
// Single-threaded: GUI thread only.
#pragma once

#include <exception>
#include <string>

#include "Classes.h"

class TForm;

class TApplication : public TComponent {
 public:
  explicit TApplication(TComponent* owner = nullptr);
  ~TApplication() override;

  void Initialize() {}

  // Constructs a form of type T owned by the application, sets *reference
  // to it before anything of it runs, reads its description and runs its
  // OnCreate. The first form created becomes the main window; it stays
  // hidden until Run.
  template <class T>
  void CreateForm(T** reference) {
    void* memory = ::operator new(sizeof(T));
    *reference = static_cast<T*>(memory);
    T* form;
    try {
      form = new (memory) T(this);
    } catch (...) {
      *reference = nullptr;
      ::operator delete(memory);
      throw;
    }
    FormCreated(form);
    form->InitializeForm();
  }

  TForm* MainForm() const { return mainForm_; }

  // Shows the main window and runs the message loop until it takes the
  // request to end.
  void Run();
  // Queues the request to end behind every message already queued.
  void Terminate();
  bool Terminated() const { return terminated_; }
  void ProcessMessages();

  // The program's name as the desktop shows it.
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);
  // The full path of the running program's file.
  const std::string& ExeName() const { return exeName_; }

  // Shows the error being handled (call inside a catch block); an abort
  // error shows nothing.
  void HandleException(TObject* sender);
  void ShowException(const std::exception& error);

  // The desktop session ends: the loop ends at once, nothing is stored.
  void EndSession();

  // For forms only.
  void FormDestroying(TForm* form);

 private:
  void FormCreated(TForm* form);

  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  bool running_ = false;
  std::string exeName_;
  std::string title_;
};

extern TApplication* Application;

// The title rule: the file name without its directory, cut at its first
// full stop, every character after the first in lower case.
std::string TitleFromExeName(const std::string& path);
// The error display's text: the message, with a full stop added when its
// last character sorts after ".".
std::string ErrorDisplayText(const std::string& message);
// The full path of the running program's file (UTF-8), as the system
// reports it for the program's own module (ProgramPath_<platform>.cpp).
std::string ProgramFilePath();
// The characters that end the program's directory in that path: '/' on
// POSIX systems; a backslash or a colon on Windows.
const char* ProgramPathSeparators();
// The directory part of a path, up to and including its last separator.
std::string ExtractFilePath(const std::string& path);
