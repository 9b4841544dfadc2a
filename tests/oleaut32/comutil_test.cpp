// _variant_t ownership, conversions, equality and failures; _com_error.
#include <comdef.h>
#include <comutil.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::u16string Wide(const _variant_t &v) { return std::u16string(v.bstrVal, SysStringLen(v.bstrVal)); }

TEST(VariantT, ConstructionKinds) {
  EXPECT_EQ(_variant_t().vt, VT_EMPTY);
  _variant_t text("abc");
  EXPECT_EQ(text.vt, VT_BSTR);
  EXPECT_EQ(Wide(text), u"abc");
  EXPECT_EQ(SysStringByteLen(text.bstrVal), 6u);
  // CP_ACP is Windows-1252: 0x80 is the euro sign, 0xE9 e-acute.
  EXPECT_EQ(Wide(_variant_t("\x80\xE9")), u"\u20AC\u00E9");
  EXPECT_EQ(Wide(_variant_t("")), u"");
  struct Case {
    _variant_t value;
    VARTYPE vt;
    LONG number;
  } cases[] = {
      {_variant_t(7L), VT_I4, 7},
      {_variant_t(-7), VT_I4, -7},
      {_variant_t(static_cast<LONG>(0x7FFFFFFF)), VT_I4, 0x7FFFFFFF},
      {_variant_t(5L, VT_ERROR), VT_ERROR, 5},
      {_variant_t(static_cast<short>(3)), VT_I2, 3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.value.vt, c.vt);
    EXPECT_EQ(c.vt == VT_I2 ? c.value.iVal : c.value.lVal, c.number);
  }
  EXPECT_EQ(_variant_t(1L, VT_BOOL).boolVal, VARIANT_TRUE);
  EXPECT_EQ(_variant_t(true).vt, VT_BOOL);
  EXPECT_EQ(_variant_t(2.5).vt, VT_R8);
}

TEST(VariantT, InvalidTypesRaise) {
  struct Case {
    const char *what;
    HRESULT expected;
  } cases[] = {
      {"long as VT_BSTR", E_INVALIDARG}, {"short as VT_I4", E_INVALIDARG}, {"double as VT_I4", E_INVALIDARG}};
  for (const Case &c : cases) {
    try {
      std::string what = c.what;
      if (what == "long as VT_BSTR") _variant_t(1L, VT_BSTR);
      if (what == "short as VT_I4") _variant_t(static_cast<short>(1), VT_I4);
      if (what == "double as VT_I4") _variant_t(1.0, VT_I4);
      ADD_FAILURE() << c.what;
    } catch (const _com_error &e) {
      EXPECT_EQ(e.Error(), c.expected) << c.what;
    }
  }
}

TEST(VariantT, CopiesOwnTheirText) {
  _variant_t original("shared?");
  _variant_t copy(original);
  EXPECT_NE(copy.bstrVal, original.bstrVal);
  EXPECT_EQ(Wide(copy), u"shared?");
  _variant_t assigned;
  assigned = original;
  EXPECT_NE(assigned.bstrVal, original.bstrVal);
  original = 5L;  // releases its text; the copies keep theirs
  EXPECT_EQ(original.vt, VT_I4);
  EXPECT_EQ(Wide(copy), u"shared?");
  EXPECT_EQ(Wide(assigned), u"shared?");
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(Wide(assigned), u"shared?");
  assigned = "next";
  EXPECT_EQ(Wide(assigned), u"next");

  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocString(u"taken");
  _variant_t taken(raw, false);  // takes the BSTR over
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(Wide(taken), u"taken");
  VARIANT back = taken.Detach();
  EXPECT_EQ(taken.vt, VT_EMPTY);
  EXPECT_EQ(back.vt, VT_BSTR);
  EXPECT_EQ(VariantClear(&back), S_OK);
}

TEST(VariantT, Equality) {
  struct Case {
    _variant_t a, b;
    bool equal;
  } cases[] = {
      {_variant_t(), _variant_t(), true},
      {_variant_t(""), _variant_t(""), true},
      {_variant_t("abc"), _variant_t("abc"), true},
      {_variant_t("abc"), _variant_t("ABC"), false},  // case counts
      {_variant_t("abc"), _variant_t("abcd"), false},
      {_variant_t(3L), _variant_t(3L), true},
      {_variant_t(3L), _variant_t(4L), false},
      {_variant_t(0L), _variant_t(), false},  // different kinds
      {_variant_t(""), _variant_t(), false},
      {_variant_t(1L), _variant_t("1"), false},
      {_variant_t(1L, VT_ERROR), _variant_t(1L), false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  // A text of an odd byte length differs from its even-length prefix.
  _variant_t odd;
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocStringByteLen("ab\0", 3);
  odd.Attach(raw);
  _variant_t even;
  raw.vt = VT_BSTR;
  raw.bstrVal = SysAllocStringByteLen("ab", 2);
  even.Attach(raw);
  EXPECT_FALSE(odd == even);
  EXPECT_TRUE(odd != even);
}

TEST(VariantT, EqualityOfUnknownTypesRaises) {
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_CY;
  raw.llVal = 1;
  _variant_t currency(raw);
  try {
    (void)(currency == currency);
    ADD_FAILURE();
  } catch (const _com_error &e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
  }
}

TEST(VariantT, CopyOfABadTypeRaisesItsHresult) {
  VARIANT raw;
  VariantInit(&raw);
  raw.vt = VT_DISPATCH;
  try {
    _variant_t copy(raw);
    ADD_FAILURE();
  } catch (const _com_error &e) {
    EXPECT_EQ(e.Error(), DISP_E_BADVARTYPE);
  }
  _variant_t target(2L);
  try {
    target = raw;
    ADD_FAILURE();
  } catch (const _com_error &e) {
    EXPECT_EQ(e.Error(), DISP_E_BADVARTYPE);
  }
}

TEST(ComError, CarriesItsHresultAndAMessage) {
  _com_error e(E_OUTOFMEMORY);
  EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
  _com_error copy = e;
  EXPECT_EQ(copy.Error(), E_OUTOFMEMORY);
  std::string text = e.ErrorMessage();
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_STREQ(_com_error(static_cast<HRESULT>(0xE1234567)).ErrorMessage(), "Unknown error 0xE1234567");
  EXPECT_STREQ(_com_error(static_cast<HRESULT>(0x80040205)).ErrorMessage(), "IDispatch error #5");
  EXPECT_EQ(_com_error::WCodeToHRESULT(5), static_cast<HRESULT>(0x80040205));
  EXPECT_EQ(_com_error::HRESULTToWCode(static_cast<HRESULT>(0x80040205)), 5);
  try {
    _com_issue_error(E_INVALIDARG);
  } catch (const _com_error &raised) {
    EXPECT_EQ(raised.Error(), E_INVALIDARG);
  }
}

}  // namespace
