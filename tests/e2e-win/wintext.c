/* Lists the visible top-level windows of the Wine session it runs in, with
 * their child controls, as UTF-8 lines: what Windows itself holds for each
 * window, so a test can tell right Chinese text from mojibake whatever the
 * code page, and read a button's state where pixels would only hint at it.
 *
 *   window HWND CLASS "CAPTION" X,Y WxH client WxH at X,Y style=HEX owner=HWND "CAPTION"
 *     child CLASS "TEXT" enabled|disabled visible|hidden X,Y WxH
 *
 * A child's place is in the client coordinates of its top-level window.
 *
 * Fields are separated by tabs; the first line is the window with the
 * keyboard focus ("focus HWND CLASS"). Owner is 0 "" for none. */
#include <stdio.h>
#include <windows.h>

static void put_utf8(const WCHAR* text) {
  char out[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, NULL, NULL);
  if (n <= 0) out[0] = 0;
  /* Keep a line a line: line breaks of multi-line texts become "\n". */
  for (char* p = out; *p; ++p) {
    if (*p == '\r') continue;
    if (*p == '\n')
      fputs("\\n", stdout);
    else
      putchar(*p);
  }
}

static void text_of(HWND w, WCHAR* buf, int size) {
  buf[0] = 0;
  /* WM_GETTEXT through the Unicode entry: the window's own text, converted
   * by Windows from whatever the program set it with. */
  SendMessageTimeoutW(w, WM_GETTEXT, size, (LPARAM)buf, SMTO_ABORTIFHUNG, 2000, NULL);
}

static BOOL CALLBACK child(HWND w, LPARAM top_window) {
  WCHAR cls[256], text[2048];
  RECT r;
  GetWindowRect(w, &r);
  MapWindowPoints(NULL, (HWND)top_window, (POINT*)&r, 2);
  GetClassNameW(w, cls, 256);
  text_of(w, text, 2048);
  fputs("  child\t", stdout);
  put_utf8(cls);
  fputs("\t\"", stdout);
  put_utf8(text);
  printf("\"\t%s\t%s\t%ld,%ld %ldx%ld\n", IsWindowEnabled(w) ? "enabled" : "disabled",
         IsWindowVisible(w) ? "visible" : "hidden", r.left, r.top, r.right - r.left,
         r.bottom - r.top);
  return TRUE;
}

static BOOL CALLBACK top(HWND w, LPARAM unused) {
  WCHAR cls[256], text[2048], owner_text[2048];
  RECT r, c;
  POINT origin = {0, 0};
  HWND owner = GetWindow(w, GW_OWNER);
  if (!IsWindowVisible(w)) return TRUE;
  GetClassNameW(w, cls, 256);
  text_of(w, text, 2048);
  GetWindowRect(w, &r);
  GetClientRect(w, &c);
  ClientToScreen(w, &origin);
  owner_text[0] = 0;
  if (owner) text_of(owner, owner_text, 2048);
  printf("window\t%p\t", (void*)w);
  put_utf8(cls);
  fputs("\t\"", stdout);
  put_utf8(text);
  printf("\"\t%ld,%ld %ldx%ld\tclient %ldx%ld at %ld,%ld\tstyle=%08lx\towner=%p \"", r.left, r.top,
         r.right - r.left, r.bottom - r.top, c.right, c.bottom, origin.x, origin.y,
         (unsigned long)GetWindowLongW(w, GWL_STYLE), (void*)owner);
  put_utf8(owner_text);
  fputs("\"\n", stdout);
  EnumChildWindows(w, child, (LPARAM)w);
  return TRUE;
}

int main(void) {
  /* The focus belongs to another thread's input state: attach to the
   * foreground window's thread to read it. */
  HWND fg = GetForegroundWindow();
  DWORD thread = fg ? GetWindowThreadProcessId(fg, NULL) : 0;
  HWND focus = NULL;
  if (thread && AttachThreadInput(GetCurrentThreadId(), thread, TRUE)) {
    focus = GetFocus();
    AttachThreadInput(GetCurrentThreadId(), thread, FALSE);
  }
  WCHAR cls[256] = L"";
  if (focus) GetClassNameW(focus, cls, 256);
  printf("focus\t%p\t", (void*)focus);
  put_utf8(cls);
  putchar('\n');
  EnumWindows(top, 0);
  fflush(stdout);
  return 0;
}
