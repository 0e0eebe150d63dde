// The Qt backend: native windows and controls as Qt widgets, QMessageBox and
// a QDialog for the modal boxes, QFontMetrics for text metrics and the Qt
// event loop. The only code that includes Qt headers.
//
// Ownership: the backend owns the QApplication; create it once, before any
// component, and destroy it after the last one. GUI thread only.
#pragma once

#include <memory>

#include "Backend.h"

std::unique_ptr<TBackend> CreateQtBackend(int& argc, char** argv);
