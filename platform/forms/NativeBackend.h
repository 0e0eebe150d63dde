// The backend of the platform the program is built for (Win32 on Windows,
// Qt elsewhere), so the program's entry names no toolkit. The build links
// exactly one implementation (platform_forms_native).
//
// Ownership: the caller owns the backend; create it once, before any
// component, and destroy it after the last one. GUI thread only.
#pragma once

#include <memory>

#include "Backend.h"

std::unique_ptr<TBackend> CreateNativeBackend(int& argc, char** argv);
