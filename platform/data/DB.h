// The data components in one include: errors, fields, datasets, data
// sources and links, sessions and tables.
#pragma once

#include "DBErrors.h"
#include "DBTables.h"
#include "DataSet.h"
#include "DataSource.h"
#include "Fields.h"
