// Modal dialogs: the message box function that takes the program's own texts
// (code page 936) and the password dialog the data components ask through
// their password hook. Single-threaded: GUI thread only.
#pragma once

#include <string>

class TNativeWindow;
using HWND = TNativeWindow*;

enum : unsigned {
  MB_OK = 0x00,
  MB_OKCANCEL = 0x01,
  MB_ICONERROR = 0x10,
  MB_ICONSTOP = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONWARNING = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_DEFBUTTON1 = 0x000,
  MB_DEFBUTTON2 = 0x100,
};

enum : int { IDOK = 1, IDCANCEL = 2 };

// Shows a modal message box owned by owner (may be null). text and caption
// are code page 936 bytes, decoded here for the toolkit. Returns IDOK or
// IDCANCEL.
int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned flags);

// The modal password prompt: caption "Enter password", a masked line, OK and
// Cancel.
class TPasswordDialog {
 public:
  // On OK stores the typed text (UTF-8) and returns true.
  bool Execute(std::string* password);
};

// Asks for a password the way the data components' password hook expects.
bool PasswordDialog(std::string* password);
