// The native Windows backend: top-level windows, BUTTON and EDIT controls
// and a custom-painted control with scroll bars through the Win32 API,
// painting on GDI, MessageBoxW for the modal boxes and the thread's message
// queue as the event loop. The only GUI code that includes <windows.h>.
//
// Ownership: create it once, before any component, and destroy it after the
// last one; it owns the hidden application window (the one the task bar
// shows, titled with the application title) and the message window behind
// Post. GUI thread only.
#pragma once

#include <memory>

#include "Backend.h"

std::unique_ptr<TBackend> CreateWin32Backend();
