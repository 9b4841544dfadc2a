// The library's entry point: hooks in every thread, and the library's own
// message catalog registered under application id 257 while it is loaded.
#include <windows.h>

#include <string>

#include "Exceptions.h"

namespace {
const unsigned long kLibraryApplicationId = 257;
const DWORD kPathBufferSize = 512;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      char buffer[kPathBufferSize] = {};
      DWORD length = GetModuleFileNameA(module, buffer, kPathBufferSize);
      if (length > kPathBufferSize) length = kPathBufferSize;
      const std::string path(buffer, length);
      EXBase_c::Initialize();
      EXBase_c::Register(path, kLibraryApplicationId);
      break;
    }
    case DLL_THREAD_ATTACH:
      EXBase_c::Initialize();
      break;
    case DLL_THREAD_DETACH:
      EXBase_c::DeInitialize();
      break;
    case DLL_PROCESS_DETACH:
      EXBase_c::UnRegister(kLibraryApplicationId);
      break;
    default:
      break;
  }
  return TRUE;
}
