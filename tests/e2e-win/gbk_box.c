/* The harness's own check: a message box with the program's missing-table
 * texts as code page 936 bytes through MessageBoxA, the way the program
 * shows them. If this box does not read right, the setup (locale, fonts)
 * is at fault, not the program. */
#include <windows.h>

int main(void) {
  /* "无法找到StdItems.DB\r\n请确认该文件和程序在同一目录!" and "错误" in GBK. */
  static const char text[] =
      "\xce\xde\xb7\xa8\xd5\xd2\xb5\xbdStdItems.DB\r\n"
      "\xc7\xeb\xc8\xb7\xc8\xcf\xb8\xc3\xce\xc4\xbc\xfe\xba\xcd\xb3\xcc\xd0\xf2\xd4\xda\xcd\xac"
      "\xd2\xbb\xc4\xbf\xc2\xbc!";
  static const char caption[] = "\xb4\xed\xce\xf3";
  MessageBoxA(NULL, text, caption, MB_OK | MB_ICONERROR);
  return 0;
}
