// `pdxtool export --sql` and `pdxtool export --sqlite OUT`: a table as an SQL
// script on standard output, or written into an SQLite database.
#pragma once

#include <string>
#include <vector>

namespace pdxtool {

// Whether the arguments after "export" ask for one of these forms.
bool is_sql_export(const std::vector<std::string>& args);
// args: everything after the word "export". Returns the exit code: 0 done,
// 1 reading stopped on damaged data or the database refused, 2 the table
// cannot be opened, 64 usage.
int run_export_sql(const std::vector<std::string>& args);
// Lines for --help.
const char* export_sql_help();

}  // namespace pdxtool
