/*
 * Starts the parts in order of need: backend, application, session directory, password hook; the
 * end frees the application first and the backend last.
 */
#include "Platform.h"

#include "Application.h"
#include "Backend.h"
#include "DBTables.h"
#include "Dialogs.h"

TPlatform::TPlatform(TBackend* backend) {
  SetBackend(backend);
  application_ = std::make_unique<TApplication>();
  TSession::SetProgramDirectory(ExtractFilePath(application_->ExeName()));
  Session().SetPasswordHook(PasswordDialog);
}

TPlatform::~TPlatform() {
  // Forms go first, while the session and backend still stand.
  application_.reset();
  Session().SetPasswordHook(nullptr);
  Session().Close();
  SetBackend(nullptr);
}
