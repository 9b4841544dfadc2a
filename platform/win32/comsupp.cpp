// The COM support conversions that <comutil.h> declares and the toolchain
// does not provide: narrow text (ANSI code page) to and from BSTR, as used by
// _bstr_t and _variant_t. Failures raise _com_error through
// _com_issue_error, as the COM support library does.
#include <comdef.h>
#include <comutil.h>
#include <windows.h>

#include <new>

namespace _com_util {

__declspec(dllexport) BSTR WINAPI ConvertStringToBSTR(const char *pSrc) {
  if (!pSrc) return nullptr;
  int count = MultiByteToWideChar(CP_ACP, 0, pSrc, -1, nullptr, 0);  // counts the NUL
  if (count <= 0) {
    _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    return nullptr;
  }
  BSTR text = SysAllocStringLen(nullptr, static_cast<UINT>(count - 1));
  if (!text) {
    _com_issue_error(E_OUTOFMEMORY);
    return nullptr;
  }
  if (MultiByteToWideChar(CP_ACP, 0, pSrc, -1, text, count) != count) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    SysFreeString(text);
    _com_issue_error(hr);
    return nullptr;
  }
  return text;
}

// The result is allocated with new[]; _bstr_t releases it with delete[].
__declspec(dllexport) char *WINAPI ConvertBSTRToString(BSTR pSrc) {
  if (!pSrc) return nullptr;
  const int length = static_cast<int>(SysStringLen(pSrc));
  int count = WideCharToMultiByte(CP_ACP, 0, pSrc, length + 1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) {
    _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
    return nullptr;
  }
  char *text = new (std::nothrow) char[count];
  if (!text) {
    _com_issue_error(E_OUTOFMEMORY);
    return nullptr;
  }
  if (WideCharToMultiByte(CP_ACP, 0, pSrc, length + 1, text, count, nullptr, nullptr) != count) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    delete[] text;
    _com_issue_error(hr);
    return nullptr;
  }
  return text;
}

}  // namespace _com_util
