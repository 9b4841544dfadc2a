// BSTR allocation and lengths, and VARIANT init/copy/clear, with the values
// Windows gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace {

const OLECHAR kAbc[] = {'a', 'b', 'c', 0};
const OLECHAR kEmpty[] = {0};

TEST(Bstr, LengthsAndTermination) {
  struct Case {
    const char *what;
    BSTR value;
    UINT chars;
    UINT bytes;
  } cases[] = {
      {"SysAllocString", SysAllocString(kAbc), 3, 6},
      {"SysAllocString empty", SysAllocString(kEmpty), 0, 0},
      {"SysAllocStringLen prefix", SysAllocStringLen(kAbc, 2), 2, 4},
      {"SysAllocStringLen past a NUL", SysAllocStringLen(kAbc, 4), 4, 8},
      {"SysAllocStringLen uninitialised", SysAllocStringLen(NULL, 5), 5, 10},
      {"SysAllocStringByteLen odd", SysAllocStringByteLen("hello", 5), 2, 5},
      {"SysAllocStringByteLen even", SysAllocStringByteLen("hell", 4), 2, 4},
      {"SysAllocStringByteLen uninitialised", SysAllocStringByteLen(NULL, 3), 1, 3},
  };
  for (const Case &c : cases) {
    ASSERT_NE(c.value, nullptr) << c.what;
    EXPECT_EQ(SysStringLen(c.value), c.chars) << c.what;
    EXPECT_EQ(SysStringByteLen(c.value), c.bytes) << c.what;
    // The byte length stands in the four bytes before the text.
    DWORD prefix;
    std::memcpy(&prefix, reinterpret_cast<const BYTE *>(c.value) - 4, 4);
    EXPECT_EQ(prefix, c.bytes) << c.what;
    // A NUL follows the text: a NUL byte, and a NUL character when the
    // length is whole characters.
    EXPECT_EQ(reinterpret_cast<const BYTE *>(c.value)[c.bytes], 0) << c.what;
    if (c.bytes % 2 == 0) {
      EXPECT_EQ(c.value[c.chars], 0) << c.what;
    }
    SysFreeString(c.value);
  }
  BSTR abc = SysAllocString(kAbc);
  EXPECT_EQ(std::memcmp(abc, kAbc, sizeof kAbc), 0);
  SysFreeString(abc);
  BSTR bytes = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(std::memcmp(bytes, "xyz", 4), 0);  // the bytes, then a NUL
  SysFreeString(bytes);
}

TEST(Bstr, NullIsTheEmptyString) {
  EXPECT_EQ(SysAllocString(NULL), nullptr);
  EXPECT_EQ(SysStringLen(NULL), 0u);
  EXPECT_EQ(SysStringByteLen(NULL), 0u);
  SysFreeString(NULL);
}

TEST(Variant, InitClearCopyOfTheKnownKinds) {
  struct Case {
    VARTYPE vt;
    LONG value;
  } cases[] = {{VT_EMPTY, 0},           {VT_NULL, 0},  {VT_I4, -7}, {VT_I2, 12}, {VT_UI4, 9},
               {VT_BOOL, VARIANT_TRUE}, {VT_ERROR, 5}, {VT_INT, 3}};
  for (const Case &c : cases) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    EXPECT_EQ(src.vt, VT_EMPTY);
    src.vt = c.vt;
    src.lVal = 0;
    if (c.vt == VT_I2 || c.vt == VT_BOOL) {
      src.iVal = static_cast<SHORT>(c.value);
    } else {
      src.lVal = c.value;
    }
    EXPECT_EQ(VariantCopy(&dst, &src), S_OK) << c.vt;
    EXPECT_EQ(dst.vt, c.vt);
    if (c.vt == VT_I2 || c.vt == VT_BOOL) {
      EXPECT_EQ(dst.iVal, static_cast<SHORT>(c.value));
    } else if (c.vt != VT_EMPTY && c.vt != VT_NULL) {
      EXPECT_EQ(dst.lVal, c.value);
    }
    EXPECT_EQ(VariantClear(&dst), S_OK);
    EXPECT_EQ(dst.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&src), S_OK);
  }
}

TEST(Variant, BstrIsCopiedDeepAndFreedByClear) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocStringByteLen("odd", 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.bstrVal, "odd", 3), 0);
  // Copying over a BSTR releases it first.
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 4;
  EXPECT_EQ(VariantCopy(&dst, &number), S_OK);
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, 4);
  // A NULL BSTR copies as an empty one.
  SysFreeString(src.bstrVal);
  src.bstrVal = NULL;
  EXPECT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  ASSERT_NE(dst.bstrVal, nullptr);
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 0u);
  EXPECT_EQ(VariantClear(&dst), S_OK);
  EXPECT_EQ(VariantClear(&src), S_OK);
}

TEST(Variant, BadTypesAreRefused) {
  const VARTYPE bad[] = {15, 0x7F, 0xFFF, VT_ARRAY};
  for (VARTYPE vt : bad) {
    VARIANT v, dst;
    VariantInit(&v);
    VariantInit(&dst);
    v.vt = vt;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(v.vt, vt);
    EXPECT_EQ(VariantCopy(&dst, &v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(dst.vt, VT_EMPTY);
  }
}

}  // namespace
