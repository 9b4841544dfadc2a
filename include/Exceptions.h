// Exceptions: exception classes that report themselves.
//
// Constructing an object of any class below writes one record into the
// Application event log: which class it is, how grave, at which line of which
// file it was raised, and what it means. The message text of an identifier
// comes from a message module registered under the identifier's facility
// (EXBase_c::Register), from the system catalog, or from the object's own
// text. Copies, assignments, throws, catches and destruction report nothing.
//
// Widths: every `long` and `unsigned long` of this interface carries exactly
// 32 bits, on every target.
#pragma once

// The version of the library: major, minor and patch level, and the three in
// one number (major * 10000 + minor * 100 + patch) for comparisons in #if.
#define EXCEPTIONS_VERSION_MAJOR 1
#define EXCEPTIONS_VERSION_MINOR 0
#define EXCEPTIONS_VERSION_PATCH 0
#define EXCEPTIONS_VERSION_STRING "1.0.0"
#define EXCEPTIONS_VERSION \
  (EXCEPTIONS_VERSION_MAJOR * 10000 + EXCEPTIONS_VERSION_MINOR * 100 + EXCEPTIONS_VERSION_PATCH)

#include <eh.h>
#include <windows.h>

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#if defined(_WIN32)
#if defined(EXCEPTIONS_EXPORTS)
#define EXCEPTIONS_API __declspec(dllexport)
#else
#define EXCEPTIONS_API __declspec(dllimport)
#endif
#else
#define EXCEPTIONS_API __attribute__((visibility("default")))
#endif

// The accessors return const-qualified values, as the interface has always
// declared them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"

// The root of the family. Records one occurrence of an error and reports it
// while it is constructed; also holds the library's process-wide state
// (registered message sources, remembered run-time handlers).
class EXCEPTIONS_API EXBase_c {
 public:
  // Any 32-bit value is a severity: the four names are the ones the report
  // describes; every other value passes through unchanged.
  enum Severity_e : int { eTrace = 1, eWarning = 2, eError = 3, eSerious = 4 };

  EXBase_c(const EXBase_c &other);
  virtual ~EXBase_c();
  EXBase_c &operator=(const EXBase_c &other);

  const std::string &Message() const;
  const std::string &Source() const;
  const unsigned long Error() const;
  const Severity_e Severity() const;

  // Installs the library's structured-exception translator, terminate and
  // unexpected handlers in the calling thread; DeInitialize puts back the
  // handlers that they replaced.
  static void Initialize();
  static void DeInitialize();
  // Makes the message table of the module at modulePath the message source of
  // facility applicationId and an event source of the Application log.
  // False when the module cannot be loaded.
  static bool Register(const std::string &modulePath, unsigned long applicationId);
  // Releases the first registration of applicationId. Always true.
  static bool UnRegister(unsigned long applicationId);
  // The structured-exception translator: throws an EXSystem_c, or reports and
  // ends the process for an exception that cannot be continued.
  static void WinException(unsigned int code, EXCEPTION_POINTERS *info);

 protected:
  EXBase_c(int line, const std::string &file, const std::string &text, Severity_e severity,
           const std::type_info &type);
  EXBase_c(int line, const std::string &file, long error, Severity_e severity, const std::type_info &type);
  EXBase_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
           const std::type_info &type);

  const std::string &Source(const std::string &name);

  void Log(const std::string &typeName);
  std::string BuildHeader(const std::string &typeName);
  bool LogError(const std::string &header);
  bool GetErrorMessage(int flags, void *source);
  bool IsSystemError();
  bool IsAppError();

 private:
  EXBase_c();

  void SetSanity() const;
  void SanityCheck() const;
  void ClearSanity() const;

  static void Bail();
  static void Unexpected();

  mutable long m_SerialNumber;
  std::string m_Message;
  std::string m_Detail;
  unsigned long m_Error;
  Severity_e m_Severity;
  std::string m_Source;
  std::string m_File;
  int m_Line;

  static _se_translator_function m_OldSEHandler;
  static terminate_function m_OldTerminationHandler;
  static unexpected_function m_OldUnexpectedHandler;
  static std::vector<std::pair<int, void *> > m_RegisteredApps;
  static const long sm_clSerialNumber;
};

// Sanity failures. Leaf class: derived classes report under this name.
class EXCEPTIONS_API EXSanity_c : public EXBase_c {
 public:
  EXSanity_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXSanity_c(int line, const std::string &file, long error, Severity_e severity);
  EXSanity_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXSanity_c(const EXSanity_c &other);
  EXSanity_c &operator=(const EXSanity_c &other);
  virtual ~EXSanity_c();
};

// Program traces. Leaf class: derived classes report under this name.
class EXCEPTIONS_API EXTrace_c : public EXBase_c {
 public:
  EXTrace_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXTrace_c(int line, const std::string &file, long error, Severity_e severity);
  EXTrace_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXTrace_c(const EXTrace_c &other);
  EXTrace_c &operator=(const EXTrace_c &other);
  virtual ~EXTrace_c();
};

// System errors; also what a translated structured exception becomes.
class EXCEPTIONS_API EXSystem_c : public EXBase_c {
 public:
  EXSystem_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXSystem_c(int line, const std::string &file, long error, Severity_e severity);
  EXSystem_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXSystem_c(const EXSystem_c &other);
  EXSystem_c &operator=(const EXSystem_c &other);
  virtual ~EXSystem_c();

 protected:
  EXSystem_c(int line, const std::string &file, const std::string &text, Severity_e severity,
             const std::type_info &type);
  EXSystem_c(int line, const std::string &file, long error, Severity_e severity, const std::type_info &type);
  EXSystem_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
             const std::type_info &type);
};

// Registry errors, a kind of system error.
class EXCEPTIONS_API EXRegistry_c : public EXSystem_c {
 public:
  EXRegistry_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXRegistry_c(int line, const std::string &file, long error, Severity_e severity);
  EXRegistry_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXRegistry_c(const EXRegistry_c &other);
  EXRegistry_c &operator=(const EXRegistry_c &other);
  virtual ~EXRegistry_c();

 protected:
  EXRegistry_c(int line, const std::string &file, const std::string &text, Severity_e severity,
               const std::type_info &type);
  EXRegistry_c(int line, const std::string &file, long error, Severity_e severity,
               const std::type_info &type);
  EXRegistry_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
               const std::type_info &type);
};

// Network errors.
class EXCEPTIONS_API EXNetwork_c : public EXBase_c {
 public:
  EXNetwork_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXNetwork_c(int line, const std::string &file, long error, Severity_e severity);
  EXNetwork_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXNetwork_c(const EXNetwork_c &other);
  EXNetwork_c &operator=(const EXNetwork_c &other);
  virtual ~EXNetwork_c();

 protected:
  EXNetwork_c(int line, const std::string &file, const std::string &text, Severity_e severity,
              const std::type_info &type);
  EXNetwork_c(int line, const std::string &file, long error, Severity_e severity, const std::type_info &type);
  EXNetwork_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
              const std::type_info &type);
};

// Socket errors, a kind of network error.
class EXCEPTIONS_API EXSocket_c : public EXNetwork_c {
 public:
  EXSocket_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXSocket_c(int line, const std::string &file, long error, Severity_e severity);
  EXSocket_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity);
  EXSocket_c(const EXSocket_c &other);
  EXSocket_c &operator=(const EXSocket_c &other);
  virtual ~EXSocket_c();

 protected:
  EXSocket_c(int line, const std::string &file, const std::string &text, Severity_e severity,
             const std::type_info &type);
  EXSocket_c(int line, const std::string &file, long error, Severity_e severity, const std::type_info &type);
  EXSocket_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
             const std::type_info &type);
};

// Application errors; the class to derive an application's own classes from.
class EXCEPTIONS_API EXApplication_c : public EXBase_c {
 public:
  EXApplication_c(int line, const std::string &file, const std::string &text, Severity_e severity);
  EXApplication_c(int line, const std::string &file, long error, Severity_e severity);
  EXApplication_c(int line, const std::string &file, long error, const std::string &text,
                  Severity_e severity);
  EXApplication_c(const EXApplication_c &other);
  EXApplication_c &operator=(const EXApplication_c &other);
  virtual ~EXApplication_c();

 protected:
  EXApplication_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                  const std::type_info &type);
  EXApplication_c(int line, const std::string &file, long error, Severity_e severity,
                  const std::type_info &type);
  EXApplication_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity,
                  const std::type_info &type);
};

#pragma GCC diagnostic pop
