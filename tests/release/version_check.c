/* Windows' view of the version resources: for each file named (beside this
 * program unless the name is a full path), GetFileVersionInfoW and
 * VerQueryValueW must give the fixed version VERSION.0, the strings
 * FileVersion and ProductVersion VERSION, ProductName "Renumero",
 * OriginalFilename the file's own name, a FileDescription, and the file type
 * (a program for .exe, a library for .dll). Under Wine this reads the
 * resource through Wine's version.dll; the resource is the same bytes
 * Windows reads.
 *   version_check VERSION FILE...     exit 0 when every file passes */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int failures;

static void fail(const wchar_t* file, const char* what, const wchar_t* got) {
  wprintf(L"FAIL: %ls: %hs%ls%ls\n", file, what, got ? L": " : L"", got ? got : L"");
  failures++;
}

/* The string NAME of the first translation the resource lists. */
static const wchar_t* string_value(void* info, const wchar_t* name) {
  struct { WORD language, code_page; } *translation;
  UINT size = 0;
  wchar_t query[128] = {0};
  wchar_t* value = NULL;
  if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &size) ||
      size < sizeof *translation)
    return NULL;
  _snwprintf(query, 127, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
           translation->code_page, name);
  if (!VerQueryValueW(info, query, (void**)&value, &size) || size == 0) return NULL;
  return value;
}

static void check_string(const wchar_t* file, void* info, const wchar_t* name, const wchar_t* expected) {
  const wchar_t* got = string_value(info, name);
  char what[96];
  if (!got) {
    snprintf(what, sizeof what, "no %ls", name);
    fail(file, what, NULL);
  } else if (expected ? wcscmp(got, expected) != 0 : got[0] == 0) {
    snprintf(what, sizeof what, "%ls is not %ls", name, expected ? expected : L"given");
    fail(file, what, got);
  }
}

static void check_file(const wchar_t* name, const wchar_t* version, int major, int minor, int patch) {
  wchar_t path[MAX_PATH * 2];
  if (wcschr(name, L'\\') || wcschr(name, L'/')) {
    wcsncpy(path, name, MAX_PATH);
    path[MAX_PATH] = 0;
  } else {
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    while (n > 0 && path[n - 1] != L'\\' && path[n - 1] != L'/') --n;
    path[n] = 0;
    wcsncat(path, name, MAX_PATH);
  }
  const wchar_t* base = path + wcslen(path);
  while (base > path && base[-1] != L'\\' && base[-1] != L'/') --base;

  const int before = failures;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) {
    fail(path, "no version resource", NULL);
    return;
  }
  void* info = malloc(size);
  if (!info || !GetFileVersionInfoW(path, 0, size, info)) {
    fail(path, "GetFileVersionInfoW failed", NULL);
    free(info);
    return;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixed_size = 0;
  if (!VerQueryValueW(info, L"\\", (void**)&fixed, &fixed_size) || fixed_size < sizeof *fixed ||
      fixed->dwSignature != 0xFEEF04BD) {
    fail(path, "no fixed version information", NULL);
  } else {
    const DWORD ms = MAKELONG(minor, major), ls = MAKELONG(0, patch);
    if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls)
      fail(path, "the fixed file version differs", NULL);
    if (fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls)
      fail(path, "the fixed product version differs", NULL);
    const size_t len = wcslen(base);
    const int dll = len > 4 && _wcsicmp(base + len - 4, L".dll") == 0;
    if (fixed->dwFileType != (dll ? VFT_DLL : VFT_APP)) fail(path, "the file type is wrong", NULL);
  }
  check_string(path, info, L"FileVersion", version);
  check_string(path, info, L"ProductVersion", version);
  check_string(path, info, L"ProductName", L"Renumero");
  check_string(path, info, L"OriginalFilename", base);
  check_string(path, info, L"FileDescription", NULL);
  if (failures == before) wprintf(L"ok: %ls %ls\n", base, version);
  free(info);
}

int wmain(int argc, wchar_t** argv) {
  int major = 0, minor = 0, patch = 0;
  if (argc < 3 || swscanf(argv[1], L"%d.%d.%d", &major, &minor, &patch) != 3) {
    fwprintf(stderr, L"usage: version_check MAJOR.MINOR.PATCH FILE...\n");
    return 64;
  }
  for (int i = 2; i < argc; ++i) check_file(argv[i], argv[1], major, minor, patch);
  return failures == 0 ? 0 : 1;
}
