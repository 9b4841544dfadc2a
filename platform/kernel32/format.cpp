// FormatMessageA: finds the message (a string, a module's message table or
// the system catalog), formats it and stores the result. The caller's buffer
// is written only when the call succeeds with a non-empty result.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "format_engine.h"
#include "messages.h"

namespace {

// The message text as single-byte CP_ACP text: the entry's own bytes when it
// is stored so (*text, *length), otherwise converted into *storage.
void MessageText(const k32::Message &msg, std::string *storage, const char **text, size_t *length) {
  *text = storage->data();
  *length = 0;
  if (msg.flags & MESSAGE_RESOURCE_UNICODE) {
    size_t units = msg.bytes / 2, n = 0;
    std::u16string wide(units, u'\0');
    std::memcpy(&wide[0], msg.text, units * 2);
    while (n < units && wide[n]) ++n;
    if (n == 0) return;
    int len = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    storage->assign(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0)
      WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(n), &(*storage)[0], len, nullptr, nullptr);
  } else {
    const char *bytes = reinterpret_cast<const char *>(msg.text);
    size_t n = strnlen(bytes, msg.bytes);
    if (!(msg.flags & MESSAGE_RESOURCE_UTF8)) {
      *text = bytes;
      *length = n;
      return;
    }
    if (n == 0) return;
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(n), nullptr, 0);
    if (units <= 0) return;
    std::u16string wide(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(n), &wide[0], units);
    int len = WideCharToMultiByte(CP_ACP, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    storage->assign(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), units, &(*storage)[0], len, nullptr, nullptr);
  }
  *text = storage->data();
  *length = storage->size();
}

DWORD Fail(DWORD status) {
  SetLastError(status);
  return 0;
}

}  // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list *Arguments) {
  // The message format: the caller's string or the module's entry as they
  // stand, or the entry converted to the ANSI code page.
  std::string converted;
  const char *text = nullptr;
  size_t length = 0;
  if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
    if (!lpSource) return Fail(ERROR_INVALID_PARAMETER);
    text = static_cast<const char *>(lpSource);
    length = std::strlen(text);
  } else if (dwFlags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) {
    k32::Message msg{};
    DWORD status = ERROR_MR_MID_NOT_FOUND;
    if (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) {
      // No module: the executable's own table.
      HMODULE module =
          lpSource ? static_cast<HMODULE>(const_cast<void *>(lpSource)) : GetModuleHandleA(nullptr);
      status = k32::FindMessage(module, dwMessageId, dwLanguageId, &msg);
    }
    if (status != ERROR_SUCCESS && (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) {
      status = k32::FindMessage(k32::SystemMessageModule(), dwMessageId, dwLanguageId, &msg);
    }
    if (status != ERROR_SUCCESS) return Fail(status);
    MessageText(msg, &converted, &text, &length);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }

  const bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
  const DWORD width = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (!allocate && lpBuffer && (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK) && length != 0 &&
      !std::memchr(text, '%', length) && !std::memchr(text, '\r', length) &&
      !std::memchr(text, '\n', length)) {
    // Text without a sequence or a line break, not wrapped: the result is
    // the text as it stands.
    if (length > (nSize ? nSize - 1 : 0)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpBuffer, text, length);
    lpBuffer[length] = '\0';
    return static_cast<DWORD>(length);
  }
  k32::FormatRequest request;
  request.text = text;
  request.length = length;
  request.maxWidth = dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  request.ignoreInserts = (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  request.argumentArray = (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;
  request.arguments = Arguments;
  // An allocated result is bounded by the 64 KiB that Windows allows for it.
  request.limit = allocate ? 65535 : (nSize ? nSize - 1 : 0);
  // The thread's result, its space kept from one call to the next (unless
  // a long result left it large).
  thread_local std::string t_result;
  std::string &result = t_result;
  if (result.capacity() > 16384) std::string().swap(result);
  DWORD status = k32::FormatMessageText(request, &result);
  if (status != ERROR_SUCCESS) return Fail(status);
  if (result.empty()) return 0;  // nothing to store: the buffer stays as it was

  if (allocate) {
    if (!lpBuffer) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    size_t bytes = result.size() + 1 > nSize ? result.size() + 1 : nSize;
    HLOCAL mem = LocalAlloc(LMEM_FIXED, bytes);
    if (!mem) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(mem, result.c_str(), result.size() + 1);
    *reinterpret_cast<LPSTR *>(lpBuffer) = static_cast<LPSTR>(mem);
    return static_cast<DWORD>(result.size());
  }
  if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER);
  std::memcpy(lpBuffer, result.c_str(), result.size() + 1);
  return static_cast<DWORD>(result.size());
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (uFlags & ~static_cast<UINT>(LMEM_FIXED | LMEM_ZEROINIT)) {  // movable memory is not offered
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void *p = (uFlags & LMEM_ZEROINIT) ? std::calloc(uBytes ? uBytes : 1, 1) : std::malloc(uBytes ? uBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}
