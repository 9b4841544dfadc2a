// COM support: _variant_t, an owning VARIANT, as the Windows compiler
// support headers declare it (the members implemented here keep the names
// and signatures of Windows). Failures raise _com_error.
//
// Integer widths: on Windows `long` is 32 bits and LONG is long; here LONG is
// int. So that code written with either compiles and means the same, `int`
// and `long` both make a VT_I4, and `unsigned int` / `unsigned long` a
// VT_UI4 (on Windows plain int gives VT_INT and unsigned int VT_UINT).
#pragma once

#include <comdef.h>
#include <windows.h>

#include <cstring>
#include <new>

namespace _com_util {
inline void CheckError(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace _com_util

class _variant_t : public ::tagVARIANT {
 public:
  _variant_t() throw() { ::VariantInit(this); }
  _variant_t(const VARIANT &varSrc) {
    ::VariantInit(this);
    _com_util::CheckError(::VariantCopy(this, &varSrc));
  }
  _variant_t(const VARIANT *pSrc) {
    ::VariantInit(this);
    if (pSrc == NULL) _com_issue_error(E_POINTER);
    _com_util::CheckError(::VariantCopy(this, pSrc));
  }
  _variant_t(const _variant_t &varSrc) {
    ::VariantInit(this);
    _com_util::CheckError(::VariantCopy(this, &varSrc));
  }
  // Takes over varSrc (leaving it VT_EMPTY) unless fCopy.
  _variant_t(VARIANT &varSrc, bool fCopy) {
    ::VariantInit(this);
    if (fCopy) {
      _com_util::CheckError(::VariantCopy(this, &varSrc));
    } else {
      std::memcpy(static_cast<void *>(this), &varSrc, sizeof(VARIANT));
      varSrc.vt = VT_EMPTY;
    }
  }
  _variant_t(short sSrc, VARTYPE vtSrc = VT_I2) { SetShort(sSrc, vtSrc); }
  _variant_t(long lSrc, VARTYPE vtSrc = VT_I4) { SetLong(static_cast<LONG>(lSrc), vtSrc); }
  _variant_t(int iSrc, VARTYPE vtSrc = VT_I4) { SetLong(static_cast<LONG>(iSrc), vtSrc); }
  _variant_t(unsigned long ulSrc) throw() {
    vt = VT_UI4;
    ulVal = static_cast<ULONG>(ulSrc);
  }
  _variant_t(unsigned int uiSrc) throw() {
    vt = VT_UI4;
    ulVal = uiSrc;
  }
  _variant_t(long long i8Src) throw() {
    vt = VT_I8;
    llVal = i8Src;
  }
  _variant_t(unsigned long long ui8Src) throw() {
    vt = VT_UI8;
    ullVal = ui8Src;
  }
  _variant_t(float fltSrc) throw() {
    vt = VT_R4;
    fltVal = fltSrc;
  }
  _variant_t(double dblSrc, VARTYPE vtSrc = VT_R8) {
    if (vtSrc != VT_R8 && vtSrc != VT_DATE) _com_issue_error(E_INVALIDARG);
    vt = vtSrc;
    dblVal = dblSrc;
  }
  _variant_t(bool boolSrc) throw() {
    vt = VT_BOOL;
    boolVal = boolSrc ? VARIANT_TRUE : VARIANT_FALSE;
  }
  _variant_t(BYTE bSrc) throw() {
    vt = VT_UI1;
    bVal = bSrc;
  }
  _variant_t(char cSrc) throw() {
    vt = VT_I1;
    cVal = cSrc;
  }
  _variant_t(unsigned short usSrc) throw() {
    vt = VT_UI2;
    uiVal = usSrc;
  }
  // Text in the ANSI code page, converted with MultiByteToWideChar.
  _variant_t(const char *strSrc) {
    vt = VT_BSTR;
    bstrVal = ToBSTR(strSrc);
  }
  _variant_t(const OLECHAR *strSrc) {
    vt = VT_BSTR;
    bstrVal = CopyBSTR(strSrc);
  }

  // A failed release at destruction cannot be reported; the value is
  // abandoned.
  ~_variant_t() throw() { ::VariantClear(this); }

  _variant_t &operator=(const VARIANT &varSrc) {
    if (static_cast<const VARIANT *>(this) != &varSrc) _com_util::CheckError(::VariantCopy(this, &varSrc));
    return *this;
  }
  _variant_t &operator=(const VARIANT *pSrc) {
    if (pSrc == NULL) _com_issue_error(E_POINTER);
    return operator=(*pSrc);
  }
  _variant_t &operator=(const _variant_t &varSrc) { return operator=(static_cast<const VARIANT &>(varSrc)); }
  _variant_t &operator=(short sSrc) {
    Clear();
    SetShort(sSrc, VT_I2);
    return *this;
  }
  _variant_t &operator=(long lSrc) {
    Clear();
    SetLong(static_cast<LONG>(lSrc), VT_I4);
    return *this;
  }
  _variant_t &operator=(int iSrc) {
    Clear();
    SetLong(static_cast<LONG>(iSrc), VT_I4);
    return *this;
  }
  _variant_t &operator=(unsigned long ulSrc) { return Replace(_variant_t(ulSrc)); }
  _variant_t &operator=(unsigned int uiSrc) { return Replace(_variant_t(uiSrc)); }
  _variant_t &operator=(float fltSrc) { return Replace(_variant_t(fltSrc)); }
  _variant_t &operator=(double dblSrc) { return Replace(_variant_t(dblSrc)); }
  _variant_t &operator=(bool boolSrc) { return Replace(_variant_t(boolSrc)); }
  _variant_t &operator=(BYTE bSrc) { return Replace(_variant_t(bSrc)); }
  _variant_t &operator=(char cSrc) { return Replace(_variant_t(cSrc)); }
  _variant_t &operator=(unsigned short usSrc) { return Replace(_variant_t(usSrc)); }
  // The new text is made before the old value is released, so a failed
  // conversion leaves the old value in place.
  _variant_t &operator=(const char *strSrc) {
    BSTR text = ToBSTR(strSrc);
    HRESULT hr = ::VariantClear(this);
    if (FAILED(hr)) {
      ::SysFreeString(text);
      _com_issue_error(hr);
    }
    vt = VT_BSTR;
    bstrVal = text;
    return *this;
  }
  _variant_t &operator=(const OLECHAR *strSrc) {
    BSTR text = CopyBSTR(strSrc);
    HRESULT hr = ::VariantClear(this);
    if (FAILED(hr)) {
      ::SysFreeString(text);
      _com_issue_error(hr);
    }
    vt = VT_BSTR;
    bstrVal = text;
    return *this;
  }

  // Equality: different types are unequal; VT_EMPTY and VT_NULL equal
  // themselves; scalars compare by value; texts by their byte length and
  // bytes (exact, case counts). Other types raise E_INVALIDARG.
  bool operator==(const VARIANT &varSrc) const { return Compare(varSrc); }
  bool operator==(const VARIANT *pSrc) const { return pSrc != NULL && Compare(*pSrc); }
  bool operator!=(const VARIANT &varSrc) const { return !Compare(varSrc); }
  bool operator!=(const VARIANT *pSrc) const { return pSrc == NULL || !Compare(*pSrc); }

  void Clear() { _com_util::CheckError(::VariantClear(this)); }
  void Attach(VARIANT &varSrc) {
    Clear();
    std::memcpy(static_cast<void *>(this), &varSrc, sizeof(VARIANT));
    varSrc.vt = VT_EMPTY;
  }
  VARIANT Detach() {
    VARIANT out;
    std::memcpy(static_cast<void *>(&out), static_cast<const VARIANT *>(this), sizeof(VARIANT));
    vt = VT_EMPTY;
    return out;
  }
  VARIANT &GetVARIANT() throw() { return *this; }
  VARIANT *GetAddress() {
    Clear();
    return this;
  }
  void SetString(const char *pSrc) { operator=(pSrc); }

 private:
  void SetShort(short value, VARTYPE type) {
    if (type != VT_I2 && type != VT_BOOL) _com_issue_error(E_INVALIDARG);
    vt = type;
    if (type == VT_BOOL) {
      boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      iVal = value;
    }
  }
  void SetLong(LONG value, VARTYPE type) {
    if (type != VT_I4 && type != VT_ERROR && type != VT_BOOL) _com_issue_error(E_INVALIDARG);
    vt = type;
    if (type == VT_BOOL) {
      boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (type == VT_ERROR) {
      scode = value;
    } else {
      lVal = value;
    }
  }
  _variant_t &Replace(const _variant_t &value) { return operator=(value); }

  static BSTR ToBSTR(const char *text) {
    if (text == NULL) return NULL;
    int count = ::MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
    if (count <= 0) IssueLastError();
    OLECHAR *wide = new (std::nothrow) OLECHAR[static_cast<size_t>(count)];
    if (wide == NULL) _com_issue_error(E_OUTOFMEMORY);
    if (::MultiByteToWideChar(CP_ACP, 0, text, -1, wide, count) <= 0) {
      delete[] wide;
      IssueLastError();
    }
    BSTR out = ::SysAllocString(wide);
    delete[] wide;
    if (out == NULL) _com_issue_error(E_OUTOFMEMORY);
    return out;
  }
  static BSTR CopyBSTR(const OLECHAR *text) {
    if (text == NULL) return NULL;
    BSTR out = ::SysAllocString(text);
    if (out == NULL) _com_issue_error(E_OUTOFMEMORY);
    return out;
  }
  [[noreturn]] static void IssueLastError() {
    HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
    _com_issue_error(FAILED(hr) ? hr : E_FAIL);
  }

  bool Compare(const VARIANT &other) const {
    if (vt != other.vt) return false;
    switch (vt) {
      case VT_EMPTY:
      case VT_NULL:
        return true;
      case VT_I2:
        return iVal == other.iVal;
      case VT_I4:
        return lVal == other.lVal;
      case VT_INT:
        return intVal == other.intVal;
      case VT_UINT:
        return uintVal == other.uintVal;
      case VT_ERROR:
        return scode == other.scode;
      case VT_BOOL:
        return boolVal == other.boolVal;
      case VT_I1:
        return cVal == other.cVal;
      case VT_UI1:
        return bVal == other.bVal;
      case VT_UI2:
        return uiVal == other.uiVal;
      case VT_UI4:
        return ulVal == other.ulVal;
      case VT_I8:
        return llVal == other.llVal;
      case VT_UI8:
        return ullVal == other.ullVal;
      case VT_R4:
        return fltVal == other.fltVal;
      case VT_R8:
      case VT_DATE:
        return dblVal == other.dblVal;
      case VT_BSTR: {
        UINT bytes = ::SysStringByteLen(bstrVal);
        return bytes == ::SysStringByteLen(other.bstrVal) &&
               (bytes == 0 || std::memcmp(bstrVal, other.bstrVal, bytes) == 0);
      }
      default:
        _com_issue_error(E_INVALIDARG);
    }
  }
};
