// BSTR: UTF-16 text with its byte length in the four bytes before the first
// character, followed by a NUL character that the length does not count.
// The block starts 8 bytes before the text, so the text is 8-byte aligned.
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kHeader = 8;

BSTR Allocate(const void *data, UINT bytes) {
  // Header, the bytes, and a NUL character (two NUL bytes, three for an odd
  // byte length so that the character after the text is NUL as well).
  if (bytes > 0xFFFFFFFFu - kHeader - 4) return nullptr;
  BYTE *block = static_cast<BYTE *>(std::malloc(kHeader + bytes + 4));
  if (block == nullptr) return nullptr;
  DWORD length = bytes;
  std::memset(block, 0, kHeader);
  std::memcpy(block + kHeader - 4, &length, 4);
  if (data != nullptr) {
    std::memcpy(block + kHeader, data, bytes);
  } else {
    std::memset(block + kHeader, 0, bytes);
  }
  std::memset(block + kHeader + bytes, 0, 4);
  return reinterpret_cast<BSTR>(block + kHeader);
}

DWORD ByteLength(BSTR text) {
  DWORD length;
  std::memcpy(&length, reinterpret_cast<const BYTE *>(text) - 4, 4);
  return length;
}

}  // namespace

BSTR WINAPI SysAllocString(const OLECHAR *psz) {
  if (psz == nullptr) return nullptr;
  size_t count = 0;
  while (psz[count] != 0) ++count;
  if (count > 0x7FFFFFF0u) return nullptr;
  return Allocate(psz, static_cast<UINT>(count * sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR *strIn, UINT ui) {
  if (ui > 0x7FFFFFF0u) return nullptr;
  return Allocate(strIn, ui * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) { return Allocate(psz, len); }

void WINAPI SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) std::free(reinterpret_cast<BYTE *>(bstrString) - kHeader);
}

UINT WINAPI SysStringLen(BSTR pbstr) { return pbstr == nullptr ? 0 : ByteLength(pbstr) / sizeof(OLECHAR); }

UINT WINAPI SysStringByteLen(BSTR bstr) { return bstr == nullptr ? 0 : ByteLength(bstr); }
