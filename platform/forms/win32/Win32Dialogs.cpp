// The modal boxes: MessageBoxW with the components' UTF-8 texts, and the
// password prompt as a dialog built in memory.
#include <cwchar>
#include <vector>

#include "Win32Internal.h"

namespace {

// The system labels a box's buttons in its own language; the program's
// boxes say "OK" and "Cancel" on every system, as on every other platform.
thread_local HHOOK t_relabel = nullptr;

LRESULT CALLBACK RelabelButtons(int code, WPARAM wParam, LPARAM lParam) {
  HHOOK hook = t_relabel;
  if (code == HCBT_ACTIVATE) {
    auto box = reinterpret_cast<HWND>(wParam);
    wchar_t name[16] = {};
    GetClassNameW(box, name, 16);
    if (std::wcscmp(name, L"#32770") == 0) {
      if (HWND ok = GetDlgItem(box, IDOK)) SetWindowTextW(ok, L"OK");
      if (HWND cancel = GetDlgItem(box, IDCANCEL)) SetWindowTextW(cancel, L"Cancel");
      UnhookWindowsHookEx(hook);
      t_relabel = nullptr;
    }
  }
  return CallNextHookEx(hook, code, wParam, lParam);
}

// A dialog template in memory: the header, then each item on a DWORD
// boundary (the layout DialogBoxIndirect reads).
class DialogTemplate {
 public:
  DialogTemplate(DWORD style, short cx, short cy, const wchar_t* title, const wchar_t* font,
                 WORD points) {
    Dword(style);
    Dword(0);
    countAt_ = words_.size();
    Word(0);
    Word(0), Word(0), Word(static_cast<WORD>(cx)), Word(static_cast<WORD>(cy));
    Word(0);  // no menu
    Word(0);  // the standard dialog class
    String(title);
    Word(points);
    String(font);
  }
  void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom,
            const wchar_t* text) {
    if (words_.size() % 2 != 0) Word(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    Word(static_cast<WORD>(x)), Word(static_cast<WORD>(y)), Word(static_cast<WORD>(cx)),
        Word(static_cast<WORD>(cy));
    Word(id);
    Word(0xFFFF), Word(atom);
    String(text);
    Word(0);  // no creation data
    ++words_[countAt_];
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Word(WORD w) { words_.push_back(w); }
  void Dword(DWORD d) { Word(LOWORD(d)), Word(HIWORD(d)); }
  void String(const wchar_t* s) {
    while (*s != 0) Word(static_cast<WORD>(*s++));
    Word(0);
  }
  // WORDs, so that the start is DWORD-aligned as the system requires.
  std::vector<WORD> words_;
  size_t countAt_ = 0;
};

constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082;
constexpr WORD kPasswordEdit = 100;

struct PasswordState {
  std::wstring typed;
};

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetFocus(GetDlgItem(dialog, kPasswordEdit));
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        auto* state = reinterpret_cast<PasswordState*>(GetWindowLongPtrW(dialog, DWLP_USER));
        HWND edit = GetDlgItem(dialog, kPasswordEdit);
        int n = GetWindowTextLengthW(edit);
        state->typed.assign(static_cast<size_t>(n) + 1, L'\0');
        n = GetWindowTextW(edit, state->typed.data(), n + 1);
        state->typed.resize(static_cast<size_t>(n > 0 ? n : 0));
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption,
                   unsigned flags) {
  // The texts arrive decoded (the program's code page 936 was named
  // explicitly on the way), so the wide function shows them right whatever
  // the system's ANSI code page; the "A" function would decode them with
  // that code page and show other characters on a system where it is not
  // 936.
  std::wstring wideText = Widen(text), wideCaption = Widen(caption);
  t_relabel = SetWindowsHookExW(WH_CBT, &RelabelButtons, nullptr, GetCurrentThreadId());
  int answer = MessageBoxW(owner, wideText.c_str(), wideCaption.c_str(), flags);
  if (t_relabel != nullptr) {
    UnhookWindowsHookEx(t_relabel);
    t_relabel = nullptr;
  }
  return answer == IDCANCEL ? IDCANCEL : IDOK;
}

bool ShowPasswordBox(HWND owner, const std::string& caption, const std::string& prompt,
                     std::string* password) {
  std::wstring wideCaption = Widen(caption), widePrompt = Widen(prompt);
  DialogTemplate dialog(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                        180, 62, wideCaption.c_str(), L"MS Shell Dlg", 8);
  dialog.Item(SS_LEFT, 7, 7, 166, 9, static_cast<WORD>(-1), kStatic, widePrompt.c_str());
  dialog.Item(ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 18, 166, 13, kPasswordEdit,
              kEdit, L"");
  dialog.Item(BS_DEFPUSHBUTTON | WS_TABSTOP, 68, 40, 50, 14, IDOK, kButton, L"OK");
  dialog.Item(BS_PUSHBUTTON | WS_TABSTOP, 123, 40, 50, 14, IDCANCEL, kButton, L"Cancel");
  PasswordState state;
  INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), dialog.Get(), owner,
                                           &PasswordProc, reinterpret_cast<LPARAM>(&state));
  if (result != IDOK) return false;
  *password = Narrow(state.typed);
  return true;
}
