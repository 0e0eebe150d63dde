// Binding the main window's table component to the item table that lies
// beside the program, and opening it (the window's creation handler).
//
// GUI thread only, inside the creation of the main window.
#pragma once

#include <string>

class TForm;
class TTable;

// The item table's file name, as the program names it.
extern const char* const kItemTableName;

// The directory part of a program file's full path: everything up to and
// including its last path separator ('/' on POSIX systems, a backslash or a
// colon on Windows); empty when there is none.
std::string ProgramDirectoryOf(const std::string& exeName);

// Points `table` at the item table in the running program's directory and
// opens it. When the file is not there, tells the user in a message box
// owned by `owner` and asks the application to end. Errors of the data
// layer (engine start-up, open refused) propagate to the caller.
void BindItemTable(TForm& owner, TTable& table);
