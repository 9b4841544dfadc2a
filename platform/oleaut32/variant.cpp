// VARIANT initialisation, copy and release for the empty, null, scalar and
// BSTR kinds (and references to them). Other kinds are refused with
// DISP_E_BADVARTYPE and left as they are.
#include <windows.h>

#include <cstring>

namespace {

bool KnownScalar(VARTYPE vt) {
  switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool Known(VARTYPE vt) {
  // VT_VARIANT on its own holds nothing to release.
  if (vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR || vt == VT_VARIANT || KnownScalar(vt)) return true;
  // A reference owns nothing; it may point at any of the above.
  return (vt & VT_BYREF) && !(vt & VT_ARRAY) && (KnownScalar(vt & ~VT_BYREF) || (vt & ~VT_BYREF) == VT_BSTR);
}

}  // namespace

void WINAPI VariantInit(VARIANTARG *pvarg) {
  if (pvarg != nullptr) pvarg->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG *pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (!Known(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (pvarg->vt == VT_BSTR) SysFreeString(pvarg->bstrVal);
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG *pvargDest, const VARIANTARG *pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!Known(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // The text is copied at its byte length; a NULL BSTR becomes an empty one.
  BSTR copy = nullptr;
  if (pvargSrc->vt == VT_BSTR) {
    copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                 SysStringByteLen(pvargSrc->bstrVal));
    if (copy == nullptr) return E_OUTOFMEMORY;
  }
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    SysFreeString(copy);
    return hr;
  }
  std::memcpy(static_cast<void *>(pvargDest), pvargSrc, sizeof(VARIANT));
  if (pvargSrc->vt == VT_BSTR) pvargDest->bstrVal = copy;
  return S_OK;
}
