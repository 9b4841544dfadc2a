// Exceptions.dll's thread notifications as the loader gives them to real
// CreateThread threads: at DLL_THREAD_ATTACH the library installs its hooks
// in the new thread, at DLL_THREAD_DETACH it puts back what the thread had
// before. The library is loaded at run time, after attach_probe.dll (see
// there), which installs a marker translator before the library's attach
// and reads the thread's translator after the library's detach.
#include <eh.h>
#include <gtest/gtest.h>
#include <windows.h>

extern "C" _se_translator_function __cdecl ProbeMarker();
extern "C" BOOL __cdecl ProbeSeen(DWORD thread, _se_translator_function *atAttach,
                                  _se_translator_function *atDetach);

namespace {

_se_translator_function CurrentTranslator() {
  const _se_translator_function current = _set_se_translator(nullptr);
  _set_se_translator(current);
  return current;
}

struct InThread {
  _se_translator_function translator = nullptr;
  terminate_function terminateHandler = nullptr;
  bool exitThread = false;
};

DWORD WINAPI Body(LPVOID param) {
  InThread &in = *static_cast<InThread *>(param);
  in.translator = CurrentTranslator();
  in.terminateHandler = set_terminate(nullptr);
  set_terminate(in.terminateHandler);
  if (in.exitThread) ExitThread(0);
  return 0;
}

class ThreadNotifications : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    s_Library = LoadLibraryA("Exceptions.dll");
    // Process attach installed the library's translator in this, the loading thread.
    s_LibraryTranslator = CurrentTranslator();
  }
  static HMODULE s_Library;
  static _se_translator_function s_LibraryTranslator;
};

HMODULE ThreadNotifications::s_Library = nullptr;
_se_translator_function ThreadNotifications::s_LibraryTranslator = nullptr;

TEST_P(ThreadNotifications, AttachInstallsTheHooksAndDetachPutsBackWhatWasThere) {
  ASSERT_NE(s_Library, nullptr) << "Exceptions.dll not loaded: " << GetLastError();
  ASSERT_NE(s_LibraryTranslator, nullptr);
  ASSERT_NE(s_LibraryTranslator, ProbeMarker());
  InThread in;
  in.exitThread = GetParam();
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, Body, &in, 0, &id);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  EXPECT_EQ(in.translator, s_LibraryTranslator);
  EXPECT_NE(in.terminateHandler, nullptr);
  _se_translator_function atAttach = s_LibraryTranslator, atDetach = s_LibraryTranslator;
  ASSERT_TRUE(ProbeSeen(id, &atAttach, &atDetach));
  EXPECT_EQ(atAttach, nullptr) << "the probe's attach came after the library's";
  EXPECT_EQ(atDetach, ProbeMarker()) << "the library's detach did not put back the thread's translator";
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadNotifications, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "EndingWithExitThread" : "ReturningFromItsFunction";
                         });

}  // namespace
