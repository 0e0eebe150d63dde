/*
 * Looks for the table beside the executable, whatever the working directory, then either opens it
 * or reports it missing and asks the program to end.
 */
#include "ItemBinding.h"

#include "Application.h"
#include "DBTables.h"
#include "Dialogs.h"
#include "Forms.h"

const char* const kItemTableName = "StdItems.DB";

namespace {

// The program's own texts, held in code page 936 (GBK): "无法找到StdItems.DB",
// "请确认该文件和程序在同一目录!" and the caption "错误".
const char kMissingLine1[] =
    "\xCE\xDE\xB7\xA8\xD5\xD2\xB5\xBD"
    "StdItems.DB";
const char kMissingLine2[] =
    "\xC7\xEB\xC8\xB7\xC8\xCF\xB8\xC3\xCE\xC4\xBC\xFE\xBA\xCD\xB3\xCC\xD0\xF2"
    "\xD4\xDA\xCD\xAC\xD2\xBB\xC4\xBF\xC2\xBC!";
const char kErrorCaption[] = "\xB4\xED\xCE\xF3";

}  // namespace

std::string ProgramDirectoryOf(const std::string& exeName) {
  size_t slash = exeName.find_last_of(ProgramPathSeparators());
  // The separator is kept: in "/opt/app/Renumero" the last one is at index 8, so the first 9
  // characters, "/opt/app/", are returned.
  return slash == std::string::npos ? std::string() : exeName.substr(0, slash + 1);
}

void BindItemTable(TForm& owner, TTable& table) {
  const std::string directory = ProgramDirectoryOf(Application->ExeName());
  table.SetDatabaseName(directory);
  table.SetTableName(kItemTableName);
  table.SetTableType(ttDefault);
  // Depends on the directory and name set above; a directory bearing the table's name counts as
  // missing.
  if (table.Exists()) {
    table.SetActive(true);
    return;
  }
  const std::string text = std::string(kMissingLine1) + "\r\n" + kMissingLine2;
  MessageBoxA(owner.Handle(), text.c_str(), kErrorCaption, MB_OK | MB_ICONERROR);
  // Only queues the request, so the caller carries on with the table still closed.
  Application->Terminate();
}
