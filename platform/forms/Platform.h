// Platform start and end for a program: installs the backend, makes the
// application object (global `Application`), points the default session
// "Default" at the program's directory and gives it the password dialog.
// At the end the application destroys its forms (the main window hidden
// first, then destroyed with its components), then the default session is
// closed and the engine released.
//
// One per process, on the GUI thread, living around the whole program.
#pragma once

#include <memory>

class TBackend;
class TApplication;

class TPlatform {
 public:
  explicit TPlatform(TBackend* backend);
  ~TPlatform();
  TPlatform(const TPlatform&) = delete;
  TPlatform& operator=(const TPlatform&) = delete;

 private:
  std::unique_ptr<TApplication> application_;
};
