/*
 * Hands both dialogs to the backend. Message texts are decoded to UTF-8 first, with defaults for
 * null pointers; the password prompt is owned by the main form once that has a handle.
 */
#include "Dialogs.h"

#include "Ansi.h"
#include "Application.h"
#include "Backend.h"
#include "Forms.h"

int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned flags) {
  return Backend().MessageBox(owner, AnsiToUtf8(text != nullptr ? text : ""),
                              AnsiToUtf8(caption != nullptr ? caption : "Error"), flags);
}

bool TPasswordDialog::Execute(std::string* password) {
  TNativeWindow* owner = nullptr;
  if (Application != nullptr && Application->MainForm() != nullptr && Application->MainForm()->HandleAllocated())
    owner = Application->MainForm()->Handle();
  std::string typed;
  // When the prompt returns false, *password keeps its old value.
  if (!Backend().PasswordBox(owner, "Enter password", "Password:", &typed)) return false;
  *password = typed;
  return true;
}

bool PasswordDialog(std::string* password) {
  TPasswordDialog dialog;
  return dialog.Execute(password);
}
