// COM support: the exception class that carries a failed HRESULT, as the
// Windows compiler support headers declare it.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>

struct IErrorInfo;

class _com_error {
 public:
  // Error-information objects are not kept on this host: ErrorInfo() is
  // always NULL.
  _com_error(HRESULT hr, IErrorInfo *perrinfo = NULL, bool fAddRef = false) throw() : m_hresult(hr) {
    (void)perrinfo;
    (void)fAddRef;
    m_szMsg[0] = '\0';
  }
  _com_error(const _com_error &that) throw() : m_hresult(that.m_hresult) { m_szMsg[0] = '\0'; }
  virtual ~_com_error() throw() {}
  _com_error &operator=(const _com_error &that) throw() {
    m_hresult = that.m_hresult;
    m_szMsg[0] = '\0';
    return *this;
  }

  HRESULT Error() const throw() { return m_hresult; }
  WORD WCode() const throw() { return HRESULTToWCode(m_hresult); }
  IErrorInfo *ErrorInfo() const throw() { return NULL; }

  // The system's text for the HRESULT without its final line break;
  // "IDispatch error #<n>" for the dispatch range without one, otherwise
  // "Unknown error 0x<hex>". The text lives as long as the object.
  const char *ErrorMessage() const throw() {
    if (m_szMsg[0] == '\0') {
      DWORD n =
          FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                         static_cast<DWORD>(m_hresult), LANG_USER_DEFAULT, m_szMsg, sizeof m_szMsg, NULL);
      if (n > 0 && n < sizeof m_szMsg) {
        if (m_szMsg[n - 1] == '\n') m_szMsg[--n] = '\0';
        if (n > 0 && m_szMsg[n - 1] == '\r') m_szMsg[--n] = '\0';
      }
      if (n == 0 || m_szMsg[0] == '\0') {
        WORD wcode = WCode();
        if (wcode != 0) {
          std::snprintf(m_szMsg, sizeof m_szMsg, "IDispatch error #%d", static_cast<int>(wcode));
        } else {
          std::snprintf(m_szMsg, sizeof m_szMsg, "Unknown error 0x%0lX",
                        static_cast<unsigned long>(static_cast<DWORD>(m_hresult)));
        }
      }
    }
    return m_szMsg;
  }

  // Dispatch exception codes stand for the HRESULTs 0x80040200 to 0x8004FFFF.
  static HRESULT WCodeToHRESULT(WORD wCode) throw() {
    return static_cast<HRESULT>(wCode >= 0xFE00 ? 0x8004FFFFu : 0x80040200u + wCode);
  }
  static WORD HRESULTToWCode(HRESULT hr) throw() {
    DWORD value = static_cast<DWORD>(hr);
    return (value >= 0x80040200u && value <= 0x8004FFFFu) ? static_cast<WORD>(value - 0x80040200u) : 0;
  }

 private:
  HRESULT m_hresult;
  mutable char m_szMsg[512];
};

// Raises the COM support exception for a failed HRESULT.
[[noreturn]] inline void __stdcall _com_issue_error(HRESULT hr) { throw _com_error(hr); }

#include <comutil.h>
