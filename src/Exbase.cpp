// EXBase_c: the record, its report, message resolution, the registered
// message sources, registration and the run-time hooks.
#include <cxxabi.h>
#include <eh.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "Exceptions.h"
#include "msgformat.h"
#include "regkey.h"

// ---- Process-wide state

_se_translator_function EXBase_c::m_OldSEHandler = nullptr;
terminate_function EXBase_c::m_OldTerminationHandler = nullptr;
unexpected_function EXBase_c::m_OldUnexpectedHandler = nullptr;
std::vector<std::pair<int, void *> > EXBase_c::m_RegisteredApps;
const long EXBase_c::sm_clSerialNumber = static_cast<LONG>(0xC0001000UL);

namespace {

// Guards m_RegisteredApps. Held only while the table itself is read or
// changed, never across a platform call: a lookup copies the entry it needs
// and queries the module after releasing the lock (the loader may hold its own
// lock around our attach and detach work). A critical section: recursive (a
// fault handler's report may look the table up while the thread's own lookup
// holds it) and safe across fork() on every target. Never deleted: other
// threads and exit handlers may report until the process ends.
class TableLock_c {
 public:
  TableLock_c() { InitializeCriticalSection(&m_Section); }
  TableLock_c(const TableLock_c &) = delete;
  TableLock_c &operator=(const TableLock_c &) = delete;
  void lock() { EnterCriticalSection(&m_Section); }
  void unlock() { LeaveCriticalSection(&m_Section); }

 private:
  CRITICAL_SECTION m_Section;
};
TableLock_c g_tableLock;

// Modules that lookups are using outside the table's lock, under
// g_tableLock: a module unregistered while in use is released by its last
// user, not by UnRegister, so that no lookup reads a module that is gone.
struct ModuleUse_c {
  void *module;
  unsigned users;
  unsigned releases;  // FreeLibrary calls owed once the last user is done
};
std::vector<ModuleUse_c> *g_moduleUses = new std::vector<ModuleUse_c>;  // never deleted, as the lock

// The application ids in the table that a facility can have (0 to 4095),
// one bit each, changed under g_tableLock and read without it: a report of a
// facility whose bit is clear knows without the lock that no module holds
// its messages (as the table stood at that read; a registration made later
// is seen by later reports).
const unsigned kFacilities = 4096;
std::atomic<DWORD> g_registeredFacilities[kFacilities / 32];

// Brings the facility's bit up to date with the table (under g_tableLock).
void UpdateFacilityBit(const std::vector<std::pair<int, void *> > &table, int id) {
  if (id < 0 || static_cast<unsigned>(id) >= kFacilities) return;
  bool registered = false;
  for (const std::pair<int, void *> &entry : table) registered = registered || entry.first == id;
  const DWORD bit = DWORD(1) << (static_cast<unsigned>(id) % 32);
  std::atomic<DWORD> &word = g_registeredFacilities[static_cast<unsigned>(id) / 32];
  if (registered)
    word.fetch_or(bit, std::memory_order_release);
  else
    word.fetch_and(~bit, std::memory_order_release);
}

bool MayBeRegistered(unsigned facility) {
  return (g_registeredFacilities[facility / 32].load(std::memory_order_acquire) >> (facility % 32)) & 1;
}

ModuleUse_c *FindUse(void *module) {
  for (ModuleUse_c &use : *g_moduleUses)
    if (use.module == module) return &use;
  return nullptr;
}

// A module found in the table, kept mapped until the object goes.
class ModuleInUse_c {
 public:
  explicit ModuleInUse_c(void *module) : m_Module(module) {  // called with g_tableLock held
    if (ModuleUse_c *use = FindUse(module))
      ++use->users;
    else
      g_moduleUses->push_back(ModuleUse_c{module, 1, 0});
  }
  ModuleInUse_c(const ModuleInUse_c &) = delete;
  ModuleInUse_c &operator=(const ModuleInUse_c &) = delete;
  ~ModuleInUse_c() {
    unsigned releases = 0;
    {
      std::lock_guard<TableLock_c> guard(g_tableLock);
      ModuleUse_c *use = FindUse(m_Module);
      if (use != nullptr && --use->users == 0) {
        releases = use->releases;
        *use = g_moduleUses->back();
        g_moduleUses->pop_back();
      }
    }
    for (; releases > 0; --releases) FreeLibrary(static_cast<HMODULE>(m_Module));
  }

 private:
  void *m_Module;
};

// The name that every record caused by the translator shows as its file.
const char kLibrarySourceFile[] = __FILE__;

const char kDefaultSource[] = "Exceptions";
const char kMessagePart[] = " The message is : ";
const char kUnknownErrorText[] =
    "An unknown error has occurred - this is probably a bug in the component that threw";
const char kApplicationLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

const size_t kMessageBufferSize = 2048;
// Room for a message as written, before its inserts are filled (the
// formatter takes buffers of less than 32 KiB).
const size_t kWrittenBufferSize = 16384;
const size_t kFileNameBufferSize = 512;
// The most characters that one string of an event-log record may hold; a
// longer report ends in kCutMark at that length.
const size_t kMaxReportChars = 31839;
const char kCutMark[] = "...";
const unsigned kHighestSystemFacility = 256;

// Exactly 32 bits, whatever the width of long on the target.
unsigned long Bits32(long value) { return static_cast<DWORD>(value); }
long AsLong(DWORD value) { return static_cast<LONG>(value); }

DWORD Facility(unsigned long error) { return (static_cast<DWORD>(error) >> 16) & 0xFFF; }

// Text up to its first NUL character.
std::string UpToNul(const std::string &text) { return std::string(text.c_str()); }

// A module file name as the platform gives it, taken at the length it reports.
std::string ModuleFileName(HMODULE module) {
  char buffer[kFileNameBufferSize] = {};
  DWORD length = GetModuleFileNameA(module, buffer, kFileNameBufferSize);
  if (length > kFileNameBufferSize) length = kFileNameBufferSize;
  return std::string(buffer, strnlen(buffer, length));
}

// The part behind the last backslash (a slash is an ordinary character of the
// name), cut before its last full stop; a base name without a full stop is
// kept whole.
std::string SourceNameOf(const std::string &path) {
  const size_t slash = path.rfind('\\');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return base;
}

// A class at namespace scope outside any namespace is mangled as the length
// of its name followed by the name: then the name is the whole of what the
// demangler would give.
const char *GlobalClassName(const char *mangled) {
  size_t length = 0;
  const char *p = mangled;
  if (*p < '1' || *p > '9') return nullptr;
  while (*p >= '0' && *p <= '9') {
    length = length * 10 + static_cast<size_t>(*p++ - '0');
    if (length > 4096) return nullptr;
  }
  size_t n = 0;
  for (; p[n] != '\0'; ++n) {
    const char c = p[n];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word || n >= length) return nullptr;
  }
  return n == length ? p : nullptr;
}

// "class " followed by the class name as the compiler's type information
// spells it (namespaces kept), made once for each type and kept until the
// process ends: the text stays where it is (a report under way keeps a
// reference to it while it may report again). Found without a lock: the
// names are a list that only grows at its head, each entry complete before
// it is linked.
struct KnownType {
  std::string mangled, readable;
  const KnownType *next;
};
std::atomic<const KnownType *> g_knownTypes{nullptr};  // never freed, as the texts may be in use

// The entry for the text in the list from `from` up to `to` (not included).
const KnownType *FindKnown(const KnownType *from, const KnownType *to, const char *mangled) {
  for (const KnownType *k = from; k != to; k = k->next)
    if (std::strcmp(k->mangled.c_str(), mangled) == 0) return k;
  return nullptr;
}

// The readable name of a type that the list from `head` does not hold: its
// entry made and linked (or the one another thread linked meanwhile). Out of
// line: once for each type.
__attribute__((noinline)) const std::string &MadeKnown(const char *mangled, const KnownType *head) {
  std::string name("class ");
  if (const char *plain = GlobalClassName(mangled)) {
    name += plain;
  } else {
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == -1) throw std::bad_alloc();
    if (demangled) {
      try {
        name += demangled;
      } catch (...) {
        std::free(demangled);
        throw;
      }
      std::free(demangled);
    } else {
      name += mangled;
    }
  }
  std::unique_ptr<KnownType> made(new KnownType{mangled, std::move(name), head});
  // Linked unless another thread linked the same type meanwhile.
  while (!g_knownTypes.compare_exchange_weak(made->next, made.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
    if (const KnownType *k = FindKnown(made->next, head, mangled)) return k->readable;
    head = made->next;
  }
  return made.release()->readable;
}

const std::string &ReadableTypeName(const std::type_info &type) {
  const char *const mangled = type.name();
  const KnownType *head = g_knownTypes.load(std::memory_order_acquire);
  if (const KnownType *k = FindKnown(head, nullptr, mangled)) return k->readable;
  return MadeKnown(mangled, head);
}

// The severity phrases of the report. "eror" is intended: the report's own
// spelling, kept as it stands.
struct SeverityRow {
  const char *phrase;
  size_t phraseLength;
  WORD eventType;
};

template <size_t N>
SeverityRow Row(const char (&phrase)[N], WORD eventType) {
  return {phrase, N - 1, eventType};
}

SeverityRow SeverityOf(int severity) {
  switch (severity) {
    case EXBase_c::eTrace:
      return Row("a program trace", EVENTLOG_INFORMATION_TYPE);
    case EXBase_c::eWarning:
      return Row("a warning", EVENTLOG_WARNING_TYPE);
    case EXBase_c::eError:
      return Row("an eror", EVENTLOG_ERROR_TYPE);
    case EXBase_c::eSerious:
      return Row("a serious eror", EVENTLOG_ERROR_TYPE);
    default:
      return Row("an eror of unknown consequence", EVENTLOG_SUCCESS);
  }
}

// A piece of a report's header: where its text is, and its length.
struct Piece {
  const char *text;
  size_t size;
};
template <size_t N>
constexpr Piece Fixed(const char (&text)[N]) {
  return Piece{text, N - 1};
}

// The header of a report ("An '<class>' exception, indicating <phrase>, was
// detected at line <line> of file '<file>' "), held as its variable pieces:
// it is copied once, into the report or into a string of its whole length.
// A header made before is held as a whole.
class Header_c {
 public:
  Header_c(const std::string &typeName, const SeverityRow &row, int line, const std::string &file) {
    static const char kClassPrefix[] = "class ";
    const size_t prefixLength = sizeof kClassPrefix - 1;
    const bool prefixed =
        typeName.size() >= prefixLength && std::memcmp(typeName.data(), kClassPrefix, prefixLength) == 0;
    const size_t skipped = prefixed ? prefixLength : 0;
    m_Class = Piece{typeName.data() + skipped, typeName.size() - skipped};
    m_Phrase = Piece{row.phrase, row.phraseLength};
    m_Line = Piece{m_LineText,
                   static_cast<size_t>(std::to_chars(m_LineText, m_LineText + sizeof m_LineText, line).ptr -
                                       m_LineText)};
    m_File = Piece{file.data(), file.size()};
    m_Size = kFixed + m_Class.size + m_Phrase.size + m_Line.size + m_File.size;
  }
  explicit Header_c(const std::string &whole) : m_Whole(true), m_File{whole.data(), whole.size()} {
    m_Size = whole.size();
  }
  Header_c(const Header_c &) = delete;
  Header_c &operator=(const Header_c &) = delete;

  size_t Size() const { return m_Size; }
  // Copies at most `room` characters of the header to out; the end of what
  // it wrote.
  char *CopyTo(char *out, size_t room) const {
    if (m_Whole) return Put(out, &room, m_File);
    if (room >= m_Size) {
      // Whole: every piece by its known length.
      out = Put(out, kOpen);
      out = Put(out, m_Class);
      out = Put(out, kIndicating);
      out = Put(out, m_Phrase);
      out = Put(out, kAtLine);
      out = Put(out, m_Line);
      out = Put(out, kOfFile);
      out = Put(out, m_File);
      return Put(out, kClose);
    }
    out = Put(out, &room, kOpen);
    out = Put(out, &room, m_Class);
    out = Put(out, &room, kIndicating);
    out = Put(out, &room, m_Phrase);
    out = Put(out, &room, kAtLine);
    out = Put(out, &room, m_Line);
    out = Put(out, &room, kOfFile);
    out = Put(out, &room, m_File);
    return Put(out, &room, kClose);
  }

 private:
  static constexpr Piece kOpen = Fixed("An '");
  static constexpr Piece kIndicating = Fixed("' exception, indicating ");
  static constexpr Piece kAtLine = Fixed(", was detected at line ");
  static constexpr Piece kOfFile = Fixed(" of file '");
  static constexpr Piece kClose = Fixed("' ");
  static constexpr size_t kFixed = kOpen.size + kIndicating.size + kAtLine.size + kOfFile.size + kClose.size;

  static char *Put(char *out, const Piece &piece) {
    std::memcpy(out, piece.text, piece.size);
    return out + piece.size;
  }
  static char *Put(char *out, size_t *room, const Piece &piece) {
    const size_t n = std::min(piece.size, *room);
    std::memcpy(out, piece.text, n);
    *room -= n;
    return out + n;
  }

  bool m_Whole = false;
  Piece m_Class{}, m_Phrase{}, m_Line{}, m_File{};
  size_t m_Size = 0;
  char m_LineText[16];
};

// Reports one record: registers the event source, resolves whether the
// error is a registered module's (isAppError, which may set the message),
// writes the report (the header, the message part and message when the
// error is not a module's, the detail; cut at kMaxReportChars, as one
// event-log string holds no more: the cut is shown, rather than the record
// refused) and deregisters the source. The report is built on the stack when
// it is short, as most are.
template <typename IsAppError>
bool ReportRecord(const Header_c &header, const char *source, WORD eventType, DWORD error,
                  IsAppError isAppError, const std::string &message, const std::string &detail) {
  const HANDLE eventSource = RegisterEventSourceA(nullptr, source);
  const bool withMessage = !isAppError();
  const size_t whole =
      header.Size() + (withMessage ? sizeof kMessagePart - 1 + message.size() + 1 : 0) + detail.size();
  const size_t kept = whole > kMaxReportChars ? kMaxReportChars - sizeof kCutMark + 1 : whole;
  const size_t length = whole > kMaxReportChars ? kept + sizeof kCutMark - 1 : whole;
  char onStack[1024];
  std::unique_ptr<char[]> onHeap(length < sizeof onStack ? nullptr : new char[length + 1]);
  char *const report = onHeap ? onHeap.get() : onStack;
  char *at = header.CopyTo(report, kept);
  if (whole <= kMaxReportChars) {
    if (withMessage) {
      std::memcpy(at, kMessagePart, sizeof kMessagePart - 1);
      at += sizeof kMessagePart - 1;
      std::memcpy(at, message.data(), message.size());
      at += message.size();
      *at++ = ' ';
    }
    std::memcpy(at, detail.data(), detail.size());
    at += detail.size();
  } else {
    const auto put = [&](const char *text, size_t size) {
      const size_t n = std::min(size, kept - static_cast<size_t>(at - report));
      std::memcpy(at, text, n);
      at += n;
    };
    if (withMessage) {
      put(kMessagePart, sizeof kMessagePart - 1);
      put(message.data(), message.size());
      put(" ", 1);
    }
    put(detail.data(), detail.size());
    std::memcpy(at, kCutMark, sizeof kCutMark - 1);
    at += sizeof kCutMark - 1;
  }
  *at = '\0';

  LPCSTR strings[1] = {report};
  const BOOL written = ReportEventA(eventSource, eventType, 0, error, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(eventSource);
  return written != FALSE;
}

// An opaque copy of a pointer: the compiler can no longer assume that it is
// not null (as it may for `this`), so a null test on it stays in the code.
template <typename T>
T *Opaque(T *pointer) {
  asm volatile("" : "+r"(pointer));
  return pointer;
}

// Translation of structured-exception codes: the fixed line number that the
// translator's report gives for the code (520-600, a number of the report
// itself, not a line of this source file) and the catalog identifier.
struct TranslationRow {
  DWORD code;
  int line;
  DWORD identifier;
};

const TranslationRow kTranslations[] = {
    {EXCEPTION_DATATYPE_MISALIGNMENT, 527, 0x81010006},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 531, 0x81010007},
    {EXCEPTION_FLT_DENORMAL_OPERAND, 535, 0x81010008},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, 539, 0x81010009},
    {EXCEPTION_FLT_INVALID_OPERATION, 543, 0x8101000A},
    {EXCEPTION_FLT_OVERFLOW, 547, 0x8101000B},
    {EXCEPTION_FLT_STACK_CHECK, 551, 0x8101000D},
    {EXCEPTION_FLT_UNDERFLOW, 555, 0x8101000C},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, 559, 0x8101000E},
    {EXCEPTION_INT_OVERFLOW, 563, 0x8101000F},
    {EXCEPTION_PRIV_INSTRUCTION, 567, 0x81010011},
    {EXCEPTION_IN_PAGE_ERROR, 571, 0x81010012},
    {EXCEPTION_ILLEGAL_INSTRUCTION, 575, 0x81010013},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, 579, 0x81010014},
    {EXCEPTION_STACK_OVERFLOW, 583, 0x81010015},
    {EXCEPTION_INVALID_DISPOSITION, 587, 0x81010016},
    {EXCEPTION_GUARD_PAGE, 591, 0x81010017},
    {EXCEPTION_INVALID_HANDLE, 595, 0x81010018},
};
const int kAccessViolationLine = 520;
const DWORD kAccessViolationWrite = 0x81010004;
const DWORD kAccessViolationRead = 0x81010005;
const int kUnknownCodeLine = 599;
const int kUnknownCodeReportLine = 600;
const DWORD kUnknownCodeIdentifier = 0x81010019;

}  // namespace

// ---- Construction, copy, destruction

EXBase_c::EXBase_c() : m_SerialNumber(0), m_Error(0), m_Severity(Severity_e(0)), m_Line(0) {}

EXBase_c::EXBase_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                   const std::type_info &type)
    : m_SerialNumber(0),
      m_Message(UpToNul(text)),
      m_Error(0),
      m_Severity(severity),
      m_File(UpToNul(file)),
      m_Line(line) {
  Log(ReadableTypeName(type));
}

EXBase_c::EXBase_c(int line, const std::string &file, long error, Severity_e severity,
                   const std::type_info &type)
    : m_SerialNumber(0), m_Error(Bits32(error)), m_Severity(severity), m_File(UpToNul(file)), m_Line(line) {
  Log(ReadableTypeName(type));
}

EXBase_c::EXBase_c(int line, const std::string &file, long error, const std::string &text,
                   Severity_e severity, const std::type_info &type)
    : m_SerialNumber(0),
      m_Detail(UpToNul(text)),
      m_Error(Bits32(error)),
      m_Severity(severity),
      m_File(UpToNul(file)),
      m_Line(line) {
  Log(ReadableTypeName(type));
}

EXBase_c::EXBase_c(const EXBase_c &other)
    : m_SerialNumber(other.m_SerialNumber),
      m_Message(other.m_Message),
      m_Detail(other.m_Detail),
      m_Error(other.m_Error),
      m_Severity(other.m_Severity),
      m_Source(other.m_Source),
      m_File(other.m_File),
      m_Line(other.m_Line) {}

EXBase_c::~EXBase_c() {}

EXBase_c &EXBase_c::operator=(const EXBase_c &other) {
  m_SerialNumber = other.m_SerialNumber;
  m_Message = other.m_Message;
  m_Detail = other.m_Detail;
  m_Error = other.m_Error;
  m_Severity = other.m_Severity;
  m_Source = other.m_Source;
  m_File = other.m_File;
  m_Line = other.m_Line;
  return *this;
}

// ---- Accessors

const std::string &EXBase_c::Message() const { return m_Message; }
const std::string &EXBase_c::Source() const { return m_Source; }
const std::string &EXBase_c::Source(const std::string &name) {
  m_Source = name;
  return m_Source;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
const unsigned long EXBase_c::Error() const { return m_Error; }
const EXBase_c::Severity_e EXBase_c::Severity() const { return m_Severity; }
#pragma GCC diagnostic pop

// ---- Sanity marker

void EXBase_c::SetSanity() const { m_SerialNumber = sm_clSerialNumber; }

void EXBase_c::SanityCheck() const {
  const EXBase_c *self = Opaque(this);
  if (self == nullptr || self->m_SerialNumber != sm_clSerialNumber) {
    throw std::logic_error("Object integrity has been compromised!!");
  }
}

// Checks as SanityCheck does, without a member call through a `this` that
// may be null.
void EXBase_c::ClearSanity() const {
  const EXBase_c *self = Opaque(this);
  if (self == nullptr || self->m_SerialNumber != sm_clSerialNumber) {
    throw std::logic_error("Object integrity has been compromised!!");
  }
  self->m_SerialNumber = 0;
}

// ---- Report

void EXBase_c::Log(const std::string &typeName) {
  const SeverityRow row = SeverityOf(Severity());
  const Header_c header(typeName, row, m_Line, m_File);
  if (m_Error == 0) {
    GetErrorMessage(FORMAT_MESSAGE_FROM_STRING, nullptr);
  } else if (!IsAppError() && !IsSystemError()) {
    m_Message = kUnknownErrorText;
    GetErrorMessage(FORMAT_MESSAGE_FROM_STRING, nullptr);
  }
  ReportRecord(
      header, Source().empty() ? kDefaultSource : Source().c_str(), row.eventType,
      static_cast<DWORD>(m_Error), [this] { return IsAppError(); }, m_Message, m_Detail);
}

std::string EXBase_c::BuildHeader(const std::string &typeName) {
  const Header_c header(typeName, SeverityOf(Severity()), m_Line, m_File);
  std::string text(header.Size(), '\0');
  header.CopyTo(&text[0], text.size());
  return text;
}

bool EXBase_c::LogError(const std::string &header) {
  return ReportRecord(
      Header_c(header), Source().empty() ? kDefaultSource : Source().c_str(),
      SeverityOf(Severity()).eventType, static_cast<DWORD>(m_Error), [this] { return IsAppError(); },
      m_Message, m_Detail);
}

// ---- Message resolution

namespace {

// The message formatted with the two inserts the library has, an empty one
// and the detail, into buffer (of kMessageBufferSize): the length the
// formatter returns, 0 when it cannot be (buffer is then as it was). The
// message is taken as written first, then formatted from that text. A
// message may name inserts up to %99 in any printf form, and the formatter
// reads one argument for each; only %1 and %2 reach it. Read only when the
// call succeeds, and then up to the NUL it writes. A caller's maximum width
// applies to the filled text: the first pass only turns the message's own
// line breaks into blanks (as any width does) and the second one wraps.
// Out of line: a message without a detail sets up nothing of this.
__attribute__((noinline)) DWORD FormatWithDetail(DWORD sourceFlags, LPCVOID from, DWORD error,
                                                 const std::string &detail, char *buffer) {
  const DWORD width = sourceFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const DWORD firstFlags = (sourceFlags & ~static_cast<DWORD>(FORMAT_MESSAGE_MAX_WIDTH_MASK)) |
                           FORMAT_MESSAGE_IGNORE_INSERTS | (width != 0 ? FORMAT_MESSAGE_MAX_WIDTH_MASK : 0);
  const std::unique_ptr<char[]> written(new char[kWrittenBufferSize]);
  if (FormatMessageA(firstFlags, from, error, LANG_USER_DEFAULT, written.get(), kWrittenBufferSize,
                     nullptr) == 0)
    return 0;
  std::string format;
  if (!exmsg::WithTwoInserts(written.get(), &format)) return 0;
  DWORD_PTR inserts[2] = {reinterpret_cast<DWORD_PTR>(""), reinterpret_cast<DWORD_PTR>(detail.c_str())};
  return FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | width, format.c_str(), 0,
                        0, buffer, kMessageBufferSize, reinterpret_cast<va_list *>(inserts));
}

}  // namespace

bool EXBase_c::GetErrorMessage(int flags, void *source) {
  const DWORD sourceFlags = static_cast<DWORD>(flags);
  LPCVOID from = nullptr;
  if (sourceFlags & FORMAT_MESSAGE_FROM_HMODULE) {
    from = source;
  } else if (sourceFlags & FORMAT_MESSAGE_FROM_STRING) {
    from = m_Message.c_str();
  }

  // Only what the call writes is read: its text and the NUL after it, up to
  // the length it returns (nothing when it fails).
  char buffer[kMessageBufferSize];
  buffer[0] = '\0';
  const DWORD length =
      m_Detail.empty()
          ? FormatMessageA(sourceFlags | FORMAT_MESSAGE_IGNORE_INSERTS, from, static_cast<DWORD>(m_Error),
                           LANG_USER_DEFAULT, buffer, kMessageBufferSize, nullptr)
          : FormatWithDetail(sourceFlags, from, static_cast<DWORD>(m_Error), m_Detail, buffer);
  if (length == 0 || buffer[0] == '\0') return false;
  const size_t written = std::min<size_t>(length, kMessageBufferSize - 1);
  // A text formatted to itself (as most own texts are) is left in place:
  // the message never holds a NUL, so a text equal to it over the length
  // written ends there. Any other is taken up to its first NUL.
  if (written != m_Message.size() || std::memcmp(buffer, m_Message.data(), written) != 0)
    m_Message.assign(buffer, strnlen(buffer, written));
  return true;
}

bool EXBase_c::IsSystemError() {
  if (Facility(m_Error) > kHighestSystemFacility) return false;
  if (GetErrorMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr)) return true;
  if (!m_Detail.empty()) {
    m_Message.clear();
    return true;
  }
  m_Message = "System error '" + std::to_string(static_cast<DWORD>(m_Error)) +
              "' has been detected.  The operating system has no message for this error";
  return true;
}

bool EXBase_c::IsAppError() {
  const int facility = static_cast<int>(Facility(m_Error));
  if (!MayBeRegistered(static_cast<unsigned>(facility))) return false;
  // Out of line: a report of a facility that no module holds (most) sets up
  // nothing of the lookup.
  const auto lookUp = [ this, facility ]() __attribute__((noinline)) {
    void *module = nullptr;
    std::optional<ModuleInUse_c> inUse;
    {
      std::lock_guard<TableLock_c> guard(g_tableLock);
      for (const std::pair<int, void *> &entry : m_RegisteredApps) {
        if (entry.first == facility) {
          module = entry.second;
          break;
        }
      }
      if (module == nullptr) return false;
      inUse.emplace(module);
    }
    Source(SourceNameOf(ModuleFileName(static_cast<HMODULE>(module))));
    return GetErrorMessage(FORMAT_MESSAGE_FROM_HMODULE, module);
  };
  return lookUp();
}

// ---- Registration

bool EXBase_c::Register(const std::string &path, unsigned long applicationId) {
  // The platform takes the path up to its first NUL: the source is named
  // from that same text, so that the registry's source and the records' agree.
  const std::string modulePath = UpToNul(path);
  const HMODULE module = LoadLibraryExA(modulePath.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) return false;
  const std::string fileName = ModuleFileName(module);

  RegKey_c key(HKEY_LOCAL_MACHINE);
  const std::string sourceName = SourceNameOf(modulePath);
  // The source key belongs under the Application log key and the two values
  // on the source key alone: a failed step, or an empty source name (which
  // would name the log key itself), leaves the registry as it was.
  if (key.Open(kApplicationLogKey) && !sourceName.empty() && key.Create(sourceName, 1) &&
      key.Open(sourceName)) {
    key.SetValue("EventMessageFile", fileName);
    key.SetValue("TypesSupported",
                 static_cast<DWORD>(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE));
  }

  const int id = static_cast<int>(static_cast<LONG>(static_cast<DWORD>(applicationId)));
  std::lock_guard<TableLock_c> guard(g_tableLock);
  m_RegisteredApps.push_back(std::make_pair(id, static_cast<void *>(module)));
  UpdateFacilityBit(m_RegisteredApps, id);
  return true;
}

bool EXBase_c::UnRegister(unsigned long applicationId) {
  const DWORD id = static_cast<DWORD>(applicationId);
  void *module = nullptr;
  bool found = false;
  {
    std::lock_guard<TableLock_c> guard(g_tableLock);
    for (auto entry = m_RegisteredApps.begin(); entry != m_RegisteredApps.end(); ++entry) {
      if (static_cast<DWORD>(entry->first) == id) {
        module = entry->second;
        const int erased = entry->first;
        m_RegisteredApps.erase(entry);
        UpdateFacilityBit(m_RegisteredApps, erased);
        // A lookup still reading the module releases it when it is done.
        if (ModuleUse_c *use = FindUse(module))
          ++use->releases;
        else
          found = true;
        break;
      }
    }
  }
  if (found) FreeLibrary(static_cast<HMODULE>(module));
  return true;
}

// ---- Run-time hooks

void EXBase_c::Initialize() {
  const _se_translator_function previousTranslator = ::_set_se_translator(&EXBase_c::WinException);
  const terminate_function previousTerminate = ::set_terminate(&EXBase_c::Bail);
  const unexpected_function previousUnexpected = ::set_unexpected(&EXBase_c::Unexpected);
  if (previousTranslator != &EXBase_c::WinException) m_OldSEHandler = previousTranslator;
  if (previousTerminate != &EXBase_c::Bail) m_OldTerminationHandler = previousTerminate;
  if (previousUnexpected != &EXBase_c::Unexpected) m_OldUnexpectedHandler = previousUnexpected;
}

void EXBase_c::DeInitialize() {
  ::_set_se_translator(m_OldSEHandler);
  ::set_terminate(m_OldTerminationHandler);
  ::set_unexpected(m_OldUnexpectedHandler);
}

void EXBase_c::Bail() { std::abort(); }

void EXBase_c::Unexpected() { Bail(); }

void EXBase_c::WinException(unsigned int code, EXCEPTION_POINTERS *info) {
  const std::string programPath = ModuleFileName(GetModuleHandleA(nullptr));
  const EXCEPTION_RECORD &record = *info->ExceptionRecord;

  int line = kUnknownCodeLine;
  DWORD identifier = 0;
  bool known = false;
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    line = kAccessViolationLine;
    identifier = record.ExceptionInformation[0] != 0 ? kAccessViolationWrite : kAccessViolationRead;
    known = true;
  } else {
    for (const TranslationRow &row : kTranslations) {
      if (row.code == record.ExceptionCode) {
        line = row.line;
        identifier = row.identifier;
        known = true;
        break;
      }
    }
  }
  if (!known) {
    {
      const EXSystem_c unknown(kUnknownCodeReportLine, kLibrarySourceFile, AsLong(kUnknownCodeIdentifier),
                               eSerious);
    }
    if (m_OldSEHandler != nullptr) m_OldSEHandler(code, info);
    line = kUnknownCodeLine;
    identifier = 0;
  }

  char address[2 + 2 * sizeof(void *) + 1];
  std::snprintf(address, sizeof address, "%0*llX", static_cast<int>(2 * sizeof(void *)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(record.ExceptionAddress)));
  std::string detail("The error occurred at address 0x");
  detail += address;
  detail += " of file ";
  detail += programPath;

  if (record.ExceptionFlags == EXCEPTION_NONCONTINUABLE) {
    detail += " this process will be terminated";
    { const EXSystem_c report(line, kLibrarySourceFile, AsLong(identifier), detail, eSerious); }
    ::terminate();
  }
  throw EXSystem_c(line, kLibrarySourceFile, AsLong(identifier), detail, eSerious);
}
