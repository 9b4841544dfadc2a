// FormatMessageA: finds the message (a string, a module's message table or
// the system catalog), formats it and stores the result. The caller's buffer
// is written only when the call succeeds with a non-empty result.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the text holds a '%', CR or LF: sixteen bytes at a time when SSE2
// is there (the last sixteen, or the last eight, overlapping the ones
// before), else byte by byte.
inline bool HoldsSpecial(const char *text, size_t length) {
#if defined(__SSE2__)
  if (length >= 8) {
    const __m128i percent = _mm_set1_epi8('%'), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    const auto special = [&](__m128i v) {
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, cr)),
                                        _mm_cmpeq_epi8(v, lf));
      return _mm_movemask_epi8(hits) != 0;
    };
    if (length < 16)
      return special(
          _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(text)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text + length - 8))));
    size_t i = 0;
    for (; i + 16 <= length; i += 16)
      if (special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i)))) return true;
    return i < length && special(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + length - 16)));
  }
#endif
  for (size_t i = 0; i < length; ++i)
    if (text[i] == '%' || text[i] == '\r' || text[i] == '\n') return true;
  return false;
}

// Whether a format of that length is stored as it stands (no sequence, no
// line break), when its result is not wrapped and goes to the caller's buffer.
inline bool Plain(DWORD flags, LPSTR buffer, const char *text, size_t length) {
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  return !(flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) && buffer &&
         (width == 0 || width == FORMAT_MESSAGE_MAX_WIDTH_MASK) && length != 0 && !HoldsSpecial(text, length);
}

DWORD StorePlain(const char *text, size_t length, LPSTR buffer, DWORD size) {
  if (length > (size ? size - 1 : 0)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

__attribute__((noinline)) DWORD FormatFound(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                            DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                            va_list *Arguments);

}  // namespace

DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list *Arguments) {
  // A string as it stands: stored without more ado.
  if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource) {
    const char *const text = static_cast<const char *>(lpSource);
    const size_t length = std::strlen(text);
    if (Plain(dwFlags, lpBuffer, text, length)) return StorePlain(text, length, lpBuffer, nSize);
  }
  return FormatFound(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
}

namespace {

// FormatMessageA for every other message.
DWORD FormatFound(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                  DWORD nSize, va_list *Arguments) {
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
  // Text without a sequence or a line break, not wrapped: the result is the
  // text as it stands.
  if (Plain(dwFlags, lpBuffer, text, length)) return StorePlain(text, length, lpBuffer, nSize);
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

}  // namespace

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
