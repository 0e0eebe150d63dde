// The program: platform start, the main window, the message loop, shutdown.
#include "Application.h"
#include "NativeBackend.h"
#include "Platform.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  auto backend = CreateNativeBackend(argc, argv);
  {
    TPlatform platform(backend.get());
    Application->Initialize();
    Application->CreateForm(&Form1);
    Application->Run();
  }
  return 0;
}
