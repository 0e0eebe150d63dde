// The program's code page 936 texts at the Windows boundary, run under two
// system ANSI code pages (see CMakeLists.txt): what reaches the wide box
// function must be the same text under both.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Ansi.h"
#include "Win32Internal.h"

namespace {

// "无法找到StdItems.DB" CR LF "请确认该文件和程序在同一目录!" and "错误", as the
// program holds them.
const char kMissingGbk[] =
    "\xCE\xDE\xB7\xA8\xD5\xD2\xB5\xBD"
    "StdItems.DB\r\n"
    "\xC7\xEB\xC8\xB7\xC8\xCF\xB8\xC3\xCE\xC4\xBC\xFE\xBA\xCD\xB3\xCC\xD0\xF2"
    "\xD4\xDA\xCD\xAC\xD2\xBB\xC4\xBF\xC2\xBC!";
const wchar_t kMissingText[] =
    L"\u65E0\u6CD5\u627E\u5230StdItems.DB\r\n"
    L"\u8BF7\u786E\u8BA4\u8BE5\u6587\u4EF6\u548C\u7A0B\u5E8F\u5728\u540C\u4E00\u76EE\u5F55!";
const char kCaptionGbk[] = "\xB4\xED\xCE\xF3";
const wchar_t kCaptionText[] = L"\u9519\u8BEF";

std::wstring SystemAnsiDecode(const std::string& bytes) {
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return wide;
}

TEST(Boundary, RunsUnderTheCodePageItWasStartedFor) {
  // The runs that name a code page must really get it from Wine's locale.
  const char* expected = std::getenv("RENUMERO_EXPECT_ACP");
  if (expected == nullptr) GTEST_SKIP() << "no code page asked for; the system's is " << GetACP();
  EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(expected)));
}

TEST(Boundary, ProgramTextsReachTheBoxUnchangedWhateverTheSystemCodePage) {
  EXPECT_EQ(Widen(AnsiToUtf8(kMissingGbk)), kMissingText);
  EXPECT_EQ(Widen(AnsiToUtf8(kCaptionGbk)), kCaptionText);
  EXPECT_EQ(Widen(AnsiToUtf8("Delete record?")), L"Delete record?");
  EXPECT_EQ(Narrow(kMissingText), AnsiToUtf8(kMissingGbk));
}

TEST(Boundary, TheSystemsAnsiDecodingAgreesOnlyUnderCodePage936) {
  // Why the backend does not hand the bytes to the "A" function: that
  // decodes with the system's code page.
  if (GetACP() == 936)
    EXPECT_EQ(SystemAnsiDecode(kMissingGbk), kMissingText);
  else
    EXPECT_NE(SystemAnsiDecode(kMissingGbk), kMissingText);
}

TEST(Boundary, BytesThatAreNoCodePage936TextShowAsReplacementCharacters) {
  struct Case {
    const char* bytes;
    const wchar_t* shown;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFD"
       "b"},                              // no lead byte
      {"\xB4 ", L"\uFFFD "},              // a lead byte without its trail
      {"\xB4\xED\xB4", L"\u9519\uFFFD"},  // a lead byte at the end
      {"\x80", L"\u20AC"},                // the euro sign of code page 936
  };
  for (const Case& c : cases) EXPECT_EQ(Widen(AnsiToUtf8(c.bytes)), c.shown) << c.bytes;
}

}  // namespace
