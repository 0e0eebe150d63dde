// Text at the Windows boundary: the components hand UTF-8 to the backend,
// the wide ("W") functions take UTF-16. The program's own texts (code page
// 936) are decoded by the components with code page 936 named explicitly, so
// what a box shows does not depend on the system's ANSI code page.
// Thread-safe.
#pragma once

#include <string>

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
