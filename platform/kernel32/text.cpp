// Code-page conversion: MultiByteToWideChar and WideCharToMultiByte for the
// ANSI code page of the hosted system (Windows-1252) and UTF-8.
//
// Sizes follow Windows: a negative input length means "up to and including
// the terminating NUL"; an output size of 0 asks for the size needed; an
// output that does not fit fails with ERROR_INSUFFICIENT_BUFFER after the
// part that fits has been written.
#include <windows.h>

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Windows-1252 bytes 0x80-0x9F. The five bytes the code page leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same value, as
// Windows maps them; every other byte maps to the code point of its value.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Cp1252ToUnicode(unsigned char c) {
  return (c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
}

// The Windows-1252 byte of a UTF-16 code unit, or -1 when it has none.
int UnicodeToCp1252(char16_t w) {
  if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return w;
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == w) return 0x80 + i;
  }
  return -1;
}

enum class Page { kAnsi, kUtf8, kUnknown };

Page Classify(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case 1252:
      return Page::kAnsi;
    case CP_UTF8:
      return Page::kUtf8;
    default:
      return Page::kUnknown;
  }
}

// Output that counts everything and stores what fits.
template <typename T>
class Out {
 public:
  Out(T *buffer, int capacity) : m_buffer(buffer), m_capacity(capacity) {}
  void Put(T v) {
    if (m_capacity == 0) {
      ++m_count;
      return;
    }
    if (m_count < m_capacity) {
      m_buffer[m_count++] = v;
    } else {
      m_overflow = true;
    }
  }
  // Units that a sequence of n needs; false when it cannot be stored whole.
  bool Room(int n) const { return m_capacity == 0 || m_count + n <= m_capacity; }
  void Overflow() { m_overflow = true; }
  int Count() const { return m_count; }
  bool Overflowed() const { return m_overflow; }
  bool Counting() const { return m_capacity == 0; }

 private:
  T *m_buffer;
  int m_capacity;
  int m_count = 0;
  bool m_overflow = false;
};

int Finish(bool overflow, int count) {
  if (overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return count;
}

// Decodes one UTF-8 sequence at s[0..n). Returns the number of bytes taken
// (at least 1) and sets *cp to the code point, or to -1 when the bytes are not
// well formed; a malformed sequence takes its longest well-formed prefix (at
// least one byte), so each such prefix becomes one replacement character.
int DecodeUtf8(const unsigned char *s, int n, long *cp) {
  unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  int len;
  long value;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    value = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    value = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    value = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = -1;
    return 1;
  }
  int i = 1;
  for (; i < len; ++i) {
    if (i >= n) break;
    unsigned char c = s[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
    value = (value << 6) | (c & 0x3F);
  }
  if (i < len) {
    *cp = -1;
    return i;
  }
  *cp = value;
  return len;
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 || (!lpWideCharStr && cchWideChar > 0) ||
      static_cast<const void *>(lpMultiByteStr) == static_cast<const void *>(lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Page page = Classify(CodePage);
  if (page == Page::kUnknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (page == Page::kUtf8) {
    if (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  } else {
    const DWORD known = MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    if ((dwFlags & ~known) || ((dwFlags & MB_PRECOMPOSED) && (dwFlags & MB_COMPOSITE))) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  }
  const unsigned char *src = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
  int n = cbMultiByte < 0 ? static_cast<int>(std::strlen(lpMultiByteStr)) + 1 : cbMultiByte;
  Out<WCHAR> out(lpWideCharStr, cchWideChar);

  if (page == Page::kAnsi) {
    // One unit per byte.
    if (cchWideChar == 0) return n;
    if (n <= cchWideChar) {
      int i = 0;
#if defined(__SSE2__)
      // Thirty-two, then sixteen bytes at a time while they are ASCII, which
      // maps to itself (each byte widened to its unit).
      const __m128i zero = _mm_setzero_si128();
      for (; i + 32 <= n; i += 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;  // sixteen at a time, below
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i), _mm_unpacklo_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i + 8), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i + 16), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i + 24), _mm_unpackhi_epi8(b, zero));
      }
      for (; i + 16 <= n; i += 16) {
        const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        if (_mm_movemask_epi8(sixteen) != 0) break;  // a byte of the code page's own: eight at a time
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i), _mm_unpacklo_epi8(sixteen, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + i + 8),
                         _mm_unpackhi_epi8(sixteen, zero));
      }
      if (i < n && n >= 16 && n - i < 16) {
        // Fewer than sixteen left: the last sixteen bytes, when ASCII (the
        // bytes before the rest that these cover were widened the same).
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + n - 16));
        if (_mm_movemask_epi8(last) == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + n - 16),
                           _mm_unpacklo_epi8(last, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i *>(lpWideCharStr + n - 8), _mm_unpackhi_epi8(last, zero));
          return n;
        }
      }
#endif
      // Eight bytes at a time while they are ASCII, which maps to itself.
      for (; i + 8 <= n; i += 8) {
        uint64_t eight;
        std::memcpy(&eight, src + i, sizeof eight);
        if (eight & 0x8080808080808080ull) {
          for (int k = 0; k < 8; ++k) lpWideCharStr[i + k] = Cp1252ToUnicode(src[i + k]);
        } else {
          for (int k = 0; k < 8; ++k) lpWideCharStr[i + k] = static_cast<WCHAR>(src[i + k]);
        }
      }
      for (; i < n; ++i) lpWideCharStr[i] = Cp1252ToUnicode(src[i]);
      return n;
    }
    for (int i = 0; i < n && !out.Overflowed(); ++i) out.Put(Cp1252ToUnicode(src[i]));
    return Finish(out.Overflowed(), out.Count());
  }

  // UTF-8: scan everything first when invalid input must fail, so that the
  // status does not depend on the output size.
  if (dwFlags & MB_ERR_INVALID_CHARS) {
    for (int i = 0; i < n;) {
      long cp;
      i += DecodeUtf8(src + i, n - i, &cp);
      if (cp < 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    }
  }
  for (int i = 0; i < n && !out.Overflowed();) {
    long cp;
    i += DecodeUtf8(src + i, n - i, &cp);
    if (cp < 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      if (!out.Room(2)) {
        out.Overflow();
        break;
      }
      cp -= 0x10000;
      out.Put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.Put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.Put(static_cast<WCHAR>(cp));
    }
  }
  return Finish(out.Overflowed(), out.Count());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
  if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 || (!lpMultiByteStr && cbMultiByte > 0) ||
      static_cast<const void *>(lpWideCharStr) == static_cast<const void *>(lpMultiByteStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Page page = Classify(CodePage);
  if (page == Page::kUnknown) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (page == Page::kUtf8) {
    if (lpDefaultChar || lpUsedDefaultChar) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  } else {
    // WC_DISCARDNS, WC_SEPCHARS, WC_DEFAULTCHAR, WC_COMPOSITECHECK, WC_NO_BEST_FIT_CHARS.
    const DWORD known = 0x10 | 0x20 | 0x40 | 0x200 | WC_NO_BEST_FIT_CHARS;
    if (dwFlags & ~known) {
      SetLastError(ERROR_INVALID_FLAGS);
      return 0;
    }
  }
  int n = cchWideChar;
  if (n < 0) {
    n = 0;
    while (lpWideCharStr[n]) ++n;
    ++n;
  }
  Out<char> out(lpMultiByteStr, cbMultiByte);

  if (page == Page::kAnsi) {
    const char def = lpDefaultChar ? *lpDefaultChar : '?';
    BOOL usedDefault = FALSE;
    for (int i = 0; i < n && !out.Overflowed(); ++i) {
      // Each UTF-16 unit maps on its own: a surrogate pair gives two
      // default characters, as on Windows.
      int b = UnicodeToCp1252(lpWideCharStr[i]);
      if (b < 0) {
        out.Put(def);
        usedDefault = TRUE;
      } else {
        out.Put(static_cast<char>(b));
      }
    }
    if (out.Overflowed()) return Finish(true, 0);
    if (lpUsedDefaultChar) *lpUsedDefaultChar = usedDefault;
    return out.Count();
  }

  if (dwFlags & WC_ERR_INVALID_CHARS) {
    for (int i = 0; i < n; ++i) {
      WCHAR w = lpWideCharStr[i];
      if (w >= 0xD800 && w <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
          lpWideCharStr[i + 1] <= 0xDFFF) {
        ++i;
      } else if (w >= 0xD800 && w <= 0xDFFF) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    }
  }
  for (int i = 0; i < n && !out.Overflowed(); ++i) {
    unsigned long cp = lpWideCharStr[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && lpWideCharStr[i + 1] >= 0xDC00 &&
        lpWideCharStr[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    char bytes[4];
    int len;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp);
      len = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      len = 4;
    }
    if (!out.Room(len)) {
      out.Overflow();
      break;
    }
    for (int k = 0; k < len; ++k) out.Put(bytes[k]);
  }
  return Finish(out.Overflowed(), out.Count());
}
