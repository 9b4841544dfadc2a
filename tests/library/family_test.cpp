// The record, the class family, copies, the sanity marker and message
// resolution that does not depend on registered modules.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support.h"

namespace {

using libtest::SameRecord;

// ---- Catching along the class tree

enum Caught { kSystem, kRegistry, kNetwork, kSocket, kApplication, kBase, kStd, kNone };

// Reports which handler takes the exception from raise. The registry and socket handlers sit in
// the two inner try blocks, so a rethrow from them reaches the outer list, where handlers are
// tried from top to bottom. Bit 1 of skip passes registry exceptions on, bit 2 socket exceptions.
Caught CatchFirst(const std::function<void()> &raise, int skip) {
  // skip: which typed handlers are left out, so that the next one in line shows.
  try {
    try {
      try {
        raise();
      } catch (const EXRegistry_c &) {
        // A bare throw passes on the same object with its dynamic type, so the outer handlers
        // still see an EXRegistry_c and can match its base.
        if (skip & 1) throw;
        return kRegistry;
      }
    } catch (const EXSocket_c &) {
      if (skip & 2) throw;
      return kSocket;
    }
  } catch (const std::exception &) {
    // Stands first in the list so that a family class that derived from std::exception would show
    // up here and not under its own handler.
    return kStd;
  } catch (const EXSystem_c &) {
    return kSystem;
  } catch (const EXNetwork_c &) {
    return kNetwork;
  } catch (const EXApplication_c &) {
    return kApplication;
  } catch (const EXBase_c &) {
    // Must follow the derived classes, because handlers are tried in order and this one would take
    // their objects too.
    return kBase;
  } catch (...) {
    return kNone;
  }
  // Reached when raise returns without throwing; that gives the same answer as an exception of a
  // foreign type.
  return kNone;
}

TEST(FamilyCatch, EachClassIsCaughtByItsOwnHandlerAndItsBasesButNotAsStdException) {
  struct Row {
    const char *name;
    std::function<void()> raise;
    Caught first;      // with every handler present
    Caught afterSkip;  // with the leaf handlers (registry, socket) skipped
  };
  const Row rows[] = {
      {"EXSanity_c", [] { throw EXSanity_c(1, "f", "t", EXBase_c::eError); }, kBase, kBase},
      {"EXTrace_c", [] { throw EXTrace_c(1, "f", "t", EXBase_c::eTrace); }, kBase, kBase},
      {"EXSystem_c", [] { throw EXSystem_c(1, "f", "t", EXBase_c::eError); }, kSystem, kSystem},
      {"EXRegistry_c", [] { throw EXRegistry_c(1, "f", "t", EXBase_c::eError); }, kRegistry, kSystem},
      {"EXNetwork_c", [] { throw EXNetwork_c(1, "f", "t", EXBase_c::eError); }, kNetwork, kNetwork},
      {"EXSocket_c", [] { throw EXSocket_c(1, "f", "t", EXBase_c::eError); }, kSocket, kNetwork},
      {"EXApplication_c", [] { throw EXApplication_c(1, "f", "t", EXBase_c::eError); }, kApplication,
       kApplication},
      {"orders::EXOrder_c", [] { throw orders::EXOrder_c(1, "f", "t", EXBase_c::eError); }, kApplication,
       kApplication},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CatchFirst(row.raise, 0), row.first);
    // 3 sets both bits, so EXRegistry_c lands in the system handler and EXSocket_c in the network
    // handler; classes without a leaf handler give the same answer as before.
    EXPECT_EQ(CatchFirst(row.raise, 3), row.afterSkip);
  }
}

TEST(FamilyCatch, SystemHandlerDoesNotCatchSocketAndBaseCatchesAll) {
  bool system = false, base = false;
  try {
    try {
      // The inner handler does not match, so the object must travel on to the outer one with its
      // error number 5 intact.
      throw EXSocket_c(2, "f", 5, EXBase_c::eWarning);
    } catch (const EXSystem_c &) {
      system = true;
    }
  } catch (const EXBase_c &e) {
    base = true;
    EXPECT_EQ(e.Error(), 5u);
  }
  EXPECT_FALSE(system);
  EXPECT_TRUE(base);
}

// ---- The record

TEST(Record, ErrorCarriesExactly32BitsUnsigned) {
  // Negative inputs show the conversion: -1056899071 has the bit pattern 0xC1010001, and -1 must
  // give 0xFFFFFFFF even where unsigned long has 64 bits.
  const struct {
    long given;
    unsigned long expected;
  } rows[] = {
      {0, 0},
      {5, 5},
      {-1056899071L, 0xC1010001UL},
      {-1, 0xFFFFFFFFUL},
      {static_cast<long>(static_cast<LONG>(0xE0000001UL)), 0xE0000001UL},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.given);
    const EXSystem_c e(1, "f", row.given, EXBase_c::eError);
    EXPECT_EQ(e.Error(), row.expected);
  }
  // The form that takes a text instead of a number leaves the error at 0.
  EXPECT_EQ(EXSystem_c(1, "f", "text", EXBase_c::eError).Error(), 0u);
}

TEST(Record, SeverityPassesThroughUnchanged) {
  // Includes values such as 7 and -3 to show that the constructor neither clamps nor rejects a
  // severity.
  for (int severity : {0, 1, 2, 3, 4, 5, 7, -3}) {
    const EXApplication_c e(1, "f", "t", static_cast<EXBase_c::Severity_e>(severity));
    EXPECT_EQ(static_cast<int>(e.Severity()), severity);
  }
}

TEST(Record, TextsAreCutAtTheirFirstNul) {
  // The explicit length of 12 is needed to get the NUL and the tail into the string; built from
  // the literal alone it would already end at "before".
  const std::string text("before\0after", 12);
  const std::string file("app.cpp\0.bak", 12);
  const EXApplication_c own(3, file, text, EXBase_c::eError);
  EXPECT_EQ(own.Message(), "before");
  EXPECT_EQ(libtest::File(own), "app.cpp");
  // The same cut applies to the detail text, which is stored beside an error number and not as the
  // object's own message.
  const EXApplication_c detail(3, file, 0xE0000001, text, EXBase_c::eError);
  EXPECT_EQ(libtest::Detail(detail), "before");
}

TEST(Record, ConstructorFormsFillTheirFields) {
  // Text without a number is the object's own message, so both the error and the detail stay
  // empty; the negative line number is kept as given.
  const EXNetwork_c text(-7, "n.cpp", "own", EXBase_c::eWarning);
  EXPECT_EQ(text.Error(), 0u);
  EXPECT_EQ(libtest::Detail(text), "");
  EXPECT_EQ(libtest::Line(text), -7);
  EXPECT_EQ(text.Source(), "");
  const EXNetwork_c code(8, "n.cpp", 0xE0000001, EXBase_c::eSerious);
  EXPECT_EQ(code.Error(), 0xE0000001u);
  EXPECT_EQ(libtest::Detail(code), "");
  const EXNetwork_c both(9, "n.cpp", 0xE0000001, "detail", EXBase_c::eTrace);
  EXPECT_EQ(libtest::Detail(both), "detail");
  EXPECT_EQ(both.Severity(), EXBase_c::eTrace);
}

TEST(Record, CopiesAndAssignmentCarryTheWholeRecordMarkerIncluded) {
  EXSocket_c original(11, "s.cpp", 0xE0000001, "detail", EXBase_c::eWarning);
  // Marks the object before copying. A new object's marker is 0, so a copy that reset it would
  // otherwise look right.
  libtest::SetSanity(&original);
  const EXSocket_c copy(original);
  EXPECT_TRUE(SameRecord(copy, original));
  EXPECT_EQ(libtest::SerialNumber(copy), static_cast<LONG>(0xC0001000));

  // Differs from the original in every constructor argument, so a field missed by the assignment
  // shows in the comparison.
  EXSocket_c target(1, "x", "other", EXBase_c::eTrace);
  target = original;
  EXPECT_TRUE(SameRecord(target, original));
  EXBase_c &base = target;
  // Self-assignment through a base reference must leave the record, marker included, as it was.
  base = base;
  EXPECT_TRUE(SameRecord(target, original));
}

TEST(Record, SameArgumentsGiveTheSameRecordInEveryClass) {
  const EXSanity_c a(4, "f", "text %n", EXBase_c::eError);
  const EXTrace_c b(4, "f", "text %n", EXBase_c::eError);
  const EXSystem_c c(4, "f", "text %n", EXBase_c::eError);
  const EXRegistry_c d(4, "f", "text %n", EXBase_c::eError);
  const EXNetwork_c e(4, "f", "text %n", EXBase_c::eError);
  const EXSocket_c f(4, "f", "text %n", EXBase_c::eError);
  const EXApplication_c g(4, "f", "text %n", EXBase_c::eError);
  // The casts give the list one element type. Comparing each object with the first is enough to
  // show that all seven agree.
  for (const EXBase_c *other : {static_cast<const EXBase_c *>(&b), static_cast<const EXBase_c *>(&c),
                                static_cast<const EXBase_c *>(&d), static_cast<const EXBase_c *>(&e),
                                static_cast<const EXBase_c *>(&f), static_cast<const EXBase_c *>(&g)}) {
    EXPECT_TRUE(SameRecord(a, *other));
  }
}

// ---- Sanity marker

void ExpectIntegrityFailure(const std::function<void()> &call) {
  // Passes only when the call throws a std::logic_error with exactly this text; a normal return is
  // recorded as a failure, and an exception of another type leaves the helper.
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error &error) {
    EXPECT_STREQ(error.what(), "Object integrity has been compromised!!");
  }
}

TEST(Sanity, MarkCheckAndClear) {
  const EXApplication_c e(1, "f", "t", EXBase_c::eError);
  // The marker is 0 until SetSanity is called, so a check on a fresh object fails by design.
  EXPECT_EQ(libtest::SerialNumber(e), 0);  // constructed cleared
  ExpectIntegrityFailure([&] { libtest::SanityCheck(&e); });

  libtest::SetSanity(&e);
  EXPECT_NO_THROW(libtest::SanityCheck(&e));
  // Marking twice leaves the object marked; the call does not toggle.
  libtest::SetSanity(&e);
  EXPECT_NO_THROW(libtest::SanityCheck(&e));

  // Clearing needs a marked object, as the failure of the second clear below shows, and the failed
  // attempt leaves the marker at 0.
  EXPECT_NO_THROW(libtest::ClearSanity(&e));
  EXPECT_EQ(libtest::SerialNumber(e), 0);
  ExpectIntegrityFailure([&] { libtest::SanityCheck(&e); });
  ExpectIntegrityFailure([&] { libtest::ClearSanity(&e); });
  EXPECT_EQ(libtest::SerialNumber(e), 0);
}

TEST(Sanity, NullObjectFailsWithoutBeingRead) {
  // The pointer itself is volatile, so the compiler must load it at each use and cannot build on
  // knowing that it is null.
  const EXBase_c *volatile nothing = nullptr;
  ExpectIntegrityFailure([&] { libtest::SanityCheck(nothing); });
  ExpectIntegrityFailure([&] { libtest::ClearSanity(nothing); });
}

TEST(Sanity, FailureIsAStandardLogicErrorNotAFamilyObject) {
  const EXApplication_c e(1, "f", "t", EXBase_c::eError);
  bool asStd = false;
  try {
    libtest::SanityCheck(&e);
  } catch (const EXBase_c &) {
    ADD_FAILURE() << "caught as a family object";
  } catch (const std::exception &) {
    asStd = true;
  }
  // Also catches the case where the check throws nothing at all, since neither handler would then
  // run.
  EXPECT_TRUE(asStd);
}

// ---- Header

TEST(Header, Table) {
  const orders::EXOrder_c probe(1, "f", "t", EXBase_c::eError);
  struct Row {
    const char *typeName;
    int severity;
    int line;
    const char *file;
    const char *expected;
  };
  // Severities 1 to 4 have wording of their own, while 0, 5 and 7 share the "unknown consequence"
  // text. A leading "class " is dropped from the type name but "struct " stays, and a namespace is
  // kept. The lowest int is written as a subtraction because 2147483648 does not fit an int.
  const Row rows[] = {
      {"class EXSystem_c", 4, 42, "app.cpp",
       "An 'EXSystem_c' exception, indicating a serious eror, was detected at line 42 of file 'app.cpp' "},
      {"class EXTrace_c", 1, 0, "t.cpp",
       "An 'EXTrace_c' exception, indicating a program trace, was detected at line 0 of file 't.cpp' "},
      {"class EXNetwork_c", 2, 7, "n.cpp",
       "An 'EXNetwork_c' exception, indicating a warning, was detected at line 7 of file 'n.cpp' "},
      {"class EXSocket_c", 3, -1, "s.cpp",
       "An 'EXSocket_c' exception, indicating an eror, was detected at line -1 of file 's.cpp' "},
      {"class EXSanity_c", 0, 2147483647, "",
       "An 'EXSanity_c' exception, indicating an eror of unknown consequence, was detected at line "
       "2147483647 "
       "of file '' "},
      {"class EXRegistry_c", 5, -2147483647 - 1, "r.cpp",
       "An 'EXRegistry_c' exception, indicating an eror of unknown consequence, was detected at line "
       "-2147483648 of file 'r.cpp' "},
      {"class EXApplication_c", 7, 1, "a b.cpp",
       "An 'EXApplication_c' exception, indicating an eror of unknown consequence, was detected at line 1 of "
       "file 'a b.cpp' "},
      {"class orders::EXOrder_c", 3, 5, "o.cpp",
       "An 'orders::EXOrder_c' exception, indicating an eror, was detected at line 5 of file 'o.cpp' "},
      {"struct Odd", 3, 5, "o.cpp",
       "An 'struct Odd' exception, indicating an eror, was detected at line 5 of file 'o.cpp' "},
      {"class xyz", 3, 5, "o.cpp",
       "An 'xyz' exception, indicating an eror, was detected at line 5 of file 'o.cpp' "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.typeName);
    // The object is an EXOrder_c in every row; the type in the header comes from the argument,
    // while severity, line and file come from the object.
    orders::EXOrder_c e(row.line, row.file, "t", static_cast<EXBase_c::Severity_e>(row.severity));
    EXPECT_EQ(e.BuildHeader(row.typeName), row.expected);
  }
}

// ---- Resolution without registered modules

TEST(Resolution, OwnTextIsUsedAsAMessageFormat) {
  // The text goes through message formatting even without an error number: "%n" becomes a line
  // break, while "%1" stays because nothing is inserted.
  const struct {
    const char *text;
    const char *expected;
  } rows[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"two%nlines", "two\r\nlines"},
      {"insert %1 stays", "insert %1 stays"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    const EXApplication_c e(1, "f", row.text, EXBase_c::eError);
    EXPECT_EQ(e.Message(), row.expected);
    EXPECT_EQ(e.Source(), "");
  }
}

TEST(Resolution, SystemFacilityWithoutSystemText) {
  // 0xE0000001 is 3758096385 in decimal, the number the fallback text shows.
  const EXSystem_c bare(1, "f", 0xE0000001, EXBase_c::eError);
  EXPECT_EQ(
      bare.Message(),
      "System error '3758096385' has been detected.  The operating system has no message for this error");
  EXPECT_EQ(bare.Source(), "");
  const EXSystem_c withDetail(1, "f", 0xE0000001, "the detail", EXBase_c::eError);
  // With a detail present the fallback sentence is not used, and neither is the detail: the
  // message is empty.
  EXPECT_EQ(withDetail.Message(), "");
}

TEST(Resolution, SystemCatalogHit) {
  const EXSystem_c e(1, "f", ERROR_FILE_NOT_FOUND, EXBase_c::eError);
  char expected[2048] = {};
  // The expected text is fetched at run time because it depends on the system's language; ignoring
  // inserts keeps any placeholders in it as they are.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                 LANG_USER_DEFAULT, expected, sizeof expected, nullptr);
  // Without this, a failed lookup would leave the buffer empty and an equally empty message would
  // pass.
  ASSERT_NE(expected[0], '\0');
  EXPECT_EQ(e.Message(), expected);
}

TEST(Resolution, UnservedApplicationFacilityGetsTheFixedText) {
  // Facility 0x7FF: nobody registers it.
  const EXApplication_c e(1, "f", static_cast<long>(static_cast<LONG>(0xC7FF0001UL)), EXBase_c::eError);
  EXPECT_EQ(e.Message(),
            "An unknown error has occurred - this is probably a bug in the component that threw");
  EXPECT_EQ(e.Source(), "");
  orders::EXOrder_c probe(1, "f", static_cast<long>(static_cast<LONG>(0xC7FF0001UL)), EXBase_c::eError);
  // An identifier whose facility nobody serves counts as neither kind, which goes with the fixed
  // text and the empty source above.
  EXPECT_FALSE(probe.IsSystemError());
  EXPECT_FALSE(probe.IsAppError());
}

}  // namespace
