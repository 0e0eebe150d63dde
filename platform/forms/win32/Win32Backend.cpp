/*
 * Provides the application's windows, message loop, text measurement and dialogs on Win32. Two
 * windows carry it: a message-only one that turns posted work into messages, and the application
 * window, which handles the task bar, minimising and the end of the session. Their window
 * procedures are static and find the object through a global pointer, so one backend is meant to
 * exist at a time. Controls and forms themselves are made by factory functions this class forwards
 * to.
 */
#include "Win32Backend.h"

#include <deque>
#include <vector>

#include "NativeBackend.h"
#include "Win32Internal.h"

namespace {

// Tells the queue window to run one item of work; Post sends one such message per item.
constexpr UINT kWorkMessage = WM_APP + 1;

// Null before the backend is built and after it is destroyed; the free functions at the end rely
// on that.
HWND g_applicationWindow = nullptr;

class Win32Backend;
Win32Backend* g_backend = nullptr;

class Win32Backend : public TBackend {
 public:
  Win32Backend() {
    // Set before the windows are created, because their procedures already receive messages during
    // creation.
    g_backend = this;
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    RegisterWindowClass(L"RenumeroQueue", &QueueProc, 0);
    // A child of HWND_MESSAGE is never visible and gets no broadcasts, so it serves purely as a
    // target for posted messages.
    queue_ = CreateWindowExW(0, L"RenumeroQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             instance, nullptr);
    // The application's own window: never seen itself (no size), it is
    // what the task bar shows, titled with the application title, and it
    // owns every form, so minimising it minimises the whole program.
    RegisterWindowClass(L"RenumeroApplication", &ApplicationProc, 0);
    g_applicationWindow =
        CreateWindowExW(0, L"RenumeroApplication", L"",
                        WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                        GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                        nullptr, nullptr, instance, nullptr);
  }
  // Windows destroys owned windows along with their owner, so forms still open go with the
  // application window. g_backend is cleared last because both windows still receive messages
  // while they are destroyed.
  ~Win32Backend() override {
    if (g_applicationWindow != nullptr) DestroyWindow(g_applicationWindow);
    g_applicationWindow = nullptr;
    if (queue_ != nullptr) DestroyWindow(queue_);
    g_backend = nullptr;
  }

  std::unique_ptr<TNativeWindow> CreateWindow(TControlSink* input, TWindowSink* sink) override {
    return MakeWin32Window(input, sink);
  }
  std::unique_ptr<TNativeControl> CreateButton(TNativeControl* parent,
                                               TControlSink* sink) override {
    return MakeWin32Button(parent, sink);
  }
  std::unique_ptr<TNativeCustomControl> CreateCustomControl(TNativeControl* parent,
                                                            TControlSink* sink) override {
    return MakeWin32Custom(parent, sink);
  }
  std::unique_ptr<TNativeEdit> CreateEdit(TNativeControl* parent, TControlSink* sink) override {
    return MakeWin32Edit(parent, sink);
  }

  int ScreenPixelsPerInch() override {
    // The manifest declares the program aware of the setting, so this is
    // the screen's own 96, 120, 144, ..., not a virtualised 96.
    HDC dc = GetDC(nullptr);
    // Falls back to 96 when there is no device context or it reports nothing usable, so callers
    // can divide by the result.
    int ppi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr) ReleaseDC(nullptr, dc);
    return ppi > 0 ? ppi : 96;
  }
  int TextHeight(const TFontDesc& font, const std::string& utf8) override {
    return Extent(font, utf8).cy;
  }
  int TextWidth(const TFontDesc& font, const std::string& utf8) override {
    return Extent(font, utf8).cx;
  }

  int MessageBox(TNativeWindow* owner, const std::string& text, const std::string& caption,
                 unsigned flags) override {
    return ShowMessageBox(HwndOf(owner), text, caption, flags);
  }
  bool PasswordBox(TNativeWindow* owner, const std::string& caption, const std::string& prompt,
                   std::string* password) override {
    return ShowPasswordBox(HwndOf(owner), caption, prompt, password);
  }

  void SetApplicationTitle(const std::string& utf8) override {
    SetWindowTextW(g_applicationWindow, Widen(utf8).c_str());
  }

  // The item goes in before the message, so the message finds it there. The deque has no lock:
  // call this on the thread that runs the loop.
  void Post(std::function<void()> work) override {
    work_.push_back(std::move(work));
    PostMessageW(queue_, kWorkMessage, 0, 0);
  }
  // Clears an earlier quit on entry, then runs until QuitLoop is called, WM_QUIT arrives or
  // GetMessageW fails.
  void RunLoop() override {
    quit_ = false;
    MSG msg;
    while (!quit_) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop, but only the
      // first is posted again.
      if (got <= 0) {
        // A WM_QUIT that is not ours stays for whoever runs outside.
        if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void QuitLoop() override {
    quit_ = true;
    PostMessageW(queue_, WM_NULL, 0, 0);  // wakes GetMessage
  }
  // Runs until the queue is empty, including messages that arrive meanwhile. WM_QUIT is put back
  // so that the enclosing loop still sees it.
  void ProcessMessages() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void SetSessionEndHandler(std::function<void()> handler) override {
    sessionEnd_ = std::move(handler);
  }

 private:
  // Measures on the screen's device context. Without one the result is 0 by 0. The width depends
  // on the text, while the height is replaced by the font's cell height.
  SIZE Extent(const TFontDesc& font, const std::string& utf8) {
    SIZE size{0, 0};
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return size;
    HGDIOBJ old = SelectObject(dc, FontFor(font));
    std::wstring wide = Widen(utf8);
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &size);
    TEXTMETRICW tm;
    if (GetTextMetricsW(dc, &tm)) size.cy = tm.tmHeight;  // the cell height, whatever the text
    // The previous font must be selected back before the context is released.
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return size;
  }

  static LRESULT CALLBACK QueueProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kWorkMessage && g_backend != nullptr && !g_backend->work_.empty()) {
      // The item is taken off before it runs, because the work may post more or process messages
      // itself; otherwise a nested call would run the same item again.
      std::function<void()> work = std::move(g_backend->work_.front());
      g_backend->work_.pop_front();
      if (work) work();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  static LRESULT CALLBACK ApplicationProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case WM_QUERYENDSESSION:
        // Log off and shut down are agreed at once, without asking.
        return TRUE;
      case WM_ENDSESSION:
        // A zero wParam means the session is not ending after all, so the handler is left alone.
        if (wParam != 0 && g_backend != nullptr && g_backend->sessionEnd_) g_backend->sessionEnd_();
        return 0;
      case WM_SIZE:
        // The forms go with the application's button and come back with it
        // (not every system hides owned windows of a minimised owner).
        if (wParam == SIZE_MINIMIZED && g_backend != nullptr) g_backend->HideForms();
        if (wParam == SIZE_RESTORED && g_backend != nullptr) g_backend->ShowForms();
        return 0;
      case WM_GETMINMAXINFO:
        // Lets the window keep its size of 0 by 0; a captioned window otherwise gets the system's
        // minimum.
        reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = POINT{0, 0};
        return 0;
      case WM_ACTIVATE:
        // Restored from the task bar: the form it owns becomes active.
        if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hwnd)) {
          // GetLastActivePopup returns the window itself when it owns no active popup, hence the
          // comparison below.
          HWND popup = GetLastActivePopup(hwnd);
          if (popup != hwnd && IsWindowVisible(popup) && IsWindowEnabled(popup))
            SetActiveWindow(popup);
        }
        return 0;
      case WM_SYSCOMMAND:
        // Close from the task bar closes the form the user sees.
        if ((wParam & 0xFFF0) == SC_CLOSE) {
          HWND popup = GetLastActivePopup(hwnd);
          // Posted, not sent, so the form closes from the message loop after this handler has
          // returned. Returning 0 keeps the default handling from closing the application window.
          if (popup != hwnd) PostMessageW(popup, WM_CLOSE, 0, 0);
          return 0;
        }
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  // Hides the visible windows owned by the application window and notes them. Forms that were
  // already hidden are not noted, so restoring does not bring them up.
  void HideForms() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM self) -> BOOL {
          if (GetWindow(hwnd, GW_OWNER) == g_applicationWindow && IsWindowVisible(hwnd)) {
            ShowWindow(hwnd, SW_HIDE);
            reinterpret_cast<Win32Backend*>(self)->hiddenForms_.push_back(hwnd);
          }
          // Goes on with the enumeration; FALSE would stop at the first window.
          return TRUE;
        },
        reinterpret_cast<LPARAM>(this));
  }
  void ShowForms() {
    std::vector<HWND> forms;
    // Empties the list before showing anything, so a second WM_SIZE finds nothing to do. A restore
    // with no hide before it leaves the active window alone.
    forms.swap(hiddenForms_);
    for (HWND hwnd : forms)
      if (IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOWNA);
    // The forms were shown without activation and a handle may have died while hidden, so the
    // active one is chosen once, at the end.
    if (!forms.empty()) SetActiveWindow(GetLastActivePopup(g_applicationWindow));
  }

  HWND queue_ = nullptr;
  std::vector<HWND> hiddenForms_;
  // Kept in the same order as the posted messages, one item for each.
  std::deque<std::function<void()>> work_;
  bool quit_ = false;
  // Empty until a handler is set; WM_ENDSESSION checks for that.
  std::function<void()> sessionEnd_;
};

}  // namespace

HWND ApplicationWindow() { return g_applicationWindow; }

// Minimising sends WM_SIZE to the application window, which in turn hides the forms.
void MinimizeApplication() {
  if (g_applicationWindow != nullptr) ShowWindow(g_applicationWindow, SW_MINIMIZE);
}

// Also false when there is no application window.
bool ApplicationMinimized() {
  return g_applicationWindow != nullptr && IsIconic(g_applicationWindow);
}

std::unique_ptr<TBackend> CreateWin32Backend() { return std::make_unique<Win32Backend>(); }

// The entry point common to the platforms; the command line arguments are not used on Win32.
std::unique_ptr<TBackend> CreateNativeBackend(int&, char**) { return CreateWin32Backend(); }
