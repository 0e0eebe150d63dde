/*
 * Starts a program with CreateProcessW, its standard input and output on two pipes whose other
 * ends the parent keeps as integers, converted by h() and v(). finish() closes the input, drains
 * the output and then waits for the exit code.
 */
#include <windows.h>

#include "child_process.h"
#include "win32_text.h"

namespace pdx::test {
namespace {

// One argument quoted as the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so a run there is doubled and one more escapes
    // the quote: a\"b has one backslash and gets three, a\\\"b.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

HANDLE h(int64_t v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }
int64_t v(HANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
    CloseHandle(in_read), CloseHandle(in_write);
    return;
  }
  // Our ends stay here.
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  // If the child inherited in_write, its input would stay open after close_input().
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  for (const auto& a : args) line += (line.empty() ? L"" : L" ") + quoted(win32::widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &si, &pi);
  // While the parent held out_write, ReadFile in finish() would never see the pipe end.
  CloseHandle(in_read), CloseHandle(out_write);
  if (!ok) {
    CloseHandle(in_write), CloseHandle(out_read);
    return;
  }
  CloseHandle(pi.hThread);
  started_ = true;
  process_ = v(pi.hProcess);
  in_ = v(in_write);
  out_ = v(out_read);
}

ChildProcess::~ChildProcess() {
  if (started_) finish(nullptr);
}

bool ChildProcess::send(const std::string& bytes) {
  DWORD done = 0;
  return in_ >= 0 && WriteFile(h(in_), bytes.data(), DWORD(bytes.size()), &done, nullptr) &&
         done == bytes.size();
}

void ChildProcess::close_input() {
  if (in_ >= 0) CloseHandle(h(in_));
  in_ = -1;
}

int ChildProcess::finish(std::string* output) {
  if (!started_) return -1;
  close_input();
  char buf[4096];
  DWORD n = 0;
  // ReadFile fails once the last write end is closed and the pipe is empty, which ends the loop.
  while (ReadFile(h(out_), buf, sizeof buf, &n, nullptr) && n > 0)
    if (output) output->append(buf, n);
  CloseHandle(h(out_));
  WaitForSingleObject(h(process_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h(process_), &code);
  CloseHandle(h(process_));
  started_ = false;
  return int(code);
}

}  // namespace pdx::test
