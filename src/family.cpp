// The seven classes of the family. Every operation hands its arguments
// unchanged to the direct base; the public constructors add their own class's
// type identity, so the report names the class whose public constructor ran.
#include "Exceptions.h"

// ---- EXSanity_c
EXSanity_c::EXSanity_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXBase_c(line, file, text, severity, typeid(EXSanity_c)) {}
EXSanity_c::EXSanity_c(int line, const std::string &file, long error, Severity_e severity)
    : EXBase_c(line, file, error, severity, typeid(EXSanity_c)) {}
EXSanity_c::EXSanity_c(int line, const std::string &file, long error, const std::string &text,
                       Severity_e severity)
    : EXBase_c(line, file, error, text, severity, typeid(EXSanity_c)) {}
EXSanity_c::EXSanity_c(const EXSanity_c &other) : EXBase_c(other) {}
EXSanity_c &EXSanity_c::operator=(const EXSanity_c &other) {
  EXBase_c::operator=(other);
  return *this;
}
EXSanity_c::~EXSanity_c() {}

// ---- EXTrace_c
EXTrace_c::EXTrace_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXBase_c(line, file, text, severity, typeid(EXTrace_c)) {}
EXTrace_c::EXTrace_c(int line, const std::string &file, long error, Severity_e severity)
    : EXBase_c(line, file, error, severity, typeid(EXTrace_c)) {}
EXTrace_c::EXTrace_c(int line, const std::string &file, long error, const std::string &text,
                     Severity_e severity)
    : EXBase_c(line, file, error, text, severity, typeid(EXTrace_c)) {}
EXTrace_c::EXTrace_c(const EXTrace_c &other) : EXBase_c(other) {}
EXTrace_c &EXTrace_c::operator=(const EXTrace_c &other) {
  EXBase_c::operator=(other);
  return *this;
}
EXTrace_c::~EXTrace_c() {}

// ---- EXSystem_c
EXSystem_c::EXSystem_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXBase_c(line, file, text, severity, typeid(EXSystem_c)) {}
EXSystem_c::EXSystem_c(int line, const std::string &file, long error, Severity_e severity)
    : EXBase_c(line, file, error, severity, typeid(EXSystem_c)) {}
EXSystem_c::EXSystem_c(int line, const std::string &file, long error, const std::string &text,
                       Severity_e severity)
    : EXBase_c(line, file, error, text, severity, typeid(EXSystem_c)) {}
EXSystem_c::EXSystem_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                       const std::type_info &type)
    : EXBase_c(line, file, text, severity, type) {}
EXSystem_c::EXSystem_c(int line, const std::string &file, long error, Severity_e severity,
                       const std::type_info &type)
    : EXBase_c(line, file, error, severity, type) {}
EXSystem_c::EXSystem_c(int line, const std::string &file, long error, const std::string &text,
                       Severity_e severity, const std::type_info &type)
    : EXBase_c(line, file, error, text, severity, type) {}
EXSystem_c::EXSystem_c(const EXSystem_c &other) : EXBase_c(other) {}
EXSystem_c &EXSystem_c::operator=(const EXSystem_c &other) {
  EXBase_c::operator=(other);
  return *this;
}
EXSystem_c::~EXSystem_c() {}

// ---- EXRegistry_c
EXRegistry_c::EXRegistry_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXSystem_c(line, file, text, severity, typeid(EXRegistry_c)) {}
EXRegistry_c::EXRegistry_c(int line, const std::string &file, long error, Severity_e severity)
    : EXSystem_c(line, file, error, severity, typeid(EXRegistry_c)) {}
EXRegistry_c::EXRegistry_c(int line, const std::string &file, long error, const std::string &text,
                           Severity_e severity)
    : EXSystem_c(line, file, error, text, severity, typeid(EXRegistry_c)) {}
EXRegistry_c::EXRegistry_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                           const std::type_info &type)
    : EXSystem_c(line, file, text, severity, type) {}
EXRegistry_c::EXRegistry_c(int line, const std::string &file, long error, Severity_e severity,
                           const std::type_info &type)
    : EXSystem_c(line, file, error, severity, type) {}
EXRegistry_c::EXRegistry_c(int line, const std::string &file, long error, const std::string &text,
                           Severity_e severity, const std::type_info &type)
    : EXSystem_c(line, file, error, text, severity, type) {}
EXRegistry_c::EXRegistry_c(const EXRegistry_c &other) : EXSystem_c(other) {}
EXRegistry_c &EXRegistry_c::operator=(const EXRegistry_c &other) {
  EXSystem_c::operator=(other);
  return *this;
}
EXRegistry_c::~EXRegistry_c() {}

// ---- EXNetwork_c
EXNetwork_c::EXNetwork_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXBase_c(line, file, text, severity, typeid(EXNetwork_c)) {}
EXNetwork_c::EXNetwork_c(int line, const std::string &file, long error, Severity_e severity)
    : EXBase_c(line, file, error, severity, typeid(EXNetwork_c)) {}
EXNetwork_c::EXNetwork_c(int line, const std::string &file, long error, const std::string &text,
                         Severity_e severity)
    : EXBase_c(line, file, error, text, severity, typeid(EXNetwork_c)) {}
EXNetwork_c::EXNetwork_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                         const std::type_info &type)
    : EXBase_c(line, file, text, severity, type) {}
EXNetwork_c::EXNetwork_c(int line, const std::string &file, long error, Severity_e severity,
                         const std::type_info &type)
    : EXBase_c(line, file, error, severity, type) {}
EXNetwork_c::EXNetwork_c(int line, const std::string &file, long error, const std::string &text,
                         Severity_e severity, const std::type_info &type)
    : EXBase_c(line, file, error, text, severity, type) {}
EXNetwork_c::EXNetwork_c(const EXNetwork_c &other) : EXBase_c(other) {}
EXNetwork_c &EXNetwork_c::operator=(const EXNetwork_c &other) {
  EXBase_c::operator=(other);
  return *this;
}
EXNetwork_c::~EXNetwork_c() {}

// ---- EXSocket_c
EXSocket_c::EXSocket_c(int line, const std::string &file, const std::string &text, Severity_e severity)
    : EXNetwork_c(line, file, text, severity, typeid(EXSocket_c)) {}
EXSocket_c::EXSocket_c(int line, const std::string &file, long error, Severity_e severity)
    : EXNetwork_c(line, file, error, severity, typeid(EXSocket_c)) {}
EXSocket_c::EXSocket_c(int line, const std::string &file, long error, const std::string &text,
                       Severity_e severity)
    : EXNetwork_c(line, file, error, text, severity, typeid(EXSocket_c)) {}
EXSocket_c::EXSocket_c(int line, const std::string &file, const std::string &text, Severity_e severity,
                       const std::type_info &type)
    : EXNetwork_c(line, file, text, severity, type) {}
EXSocket_c::EXSocket_c(int line, const std::string &file, long error, Severity_e severity,
                       const std::type_info &type)
    : EXNetwork_c(line, file, error, severity, type) {}
EXSocket_c::EXSocket_c(int line, const std::string &file, long error, const std::string &text,
                       Severity_e severity, const std::type_info &type)
    : EXNetwork_c(line, file, error, text, severity, type) {}
EXSocket_c::EXSocket_c(const EXSocket_c &other) : EXNetwork_c(other) {}
EXSocket_c &EXSocket_c::operator=(const EXSocket_c &other) {
  EXNetwork_c::operator=(other);
  return *this;
}
EXSocket_c::~EXSocket_c() {}

// ---- EXApplication_c
EXApplication_c::EXApplication_c(int line, const std::string &file, const std::string &text,
                                 Severity_e severity)
    : EXBase_c(line, file, text, severity, typeid(EXApplication_c)) {}
EXApplication_c::EXApplication_c(int line, const std::string &file, long error, Severity_e severity)
    : EXBase_c(line, file, error, severity, typeid(EXApplication_c)) {}
EXApplication_c::EXApplication_c(int line, const std::string &file, long error, const std::string &text,
                                 Severity_e severity)
    : EXBase_c(line, file, error, text, severity, typeid(EXApplication_c)) {}
EXApplication_c::EXApplication_c(int line, const std::string &file, const std::string &text,
                                 Severity_e severity, const std::type_info &type)
    : EXBase_c(line, file, text, severity, type) {}
EXApplication_c::EXApplication_c(int line, const std::string &file, long error, Severity_e severity,
                                 const std::type_info &type)
    : EXBase_c(line, file, error, severity, type) {}
EXApplication_c::EXApplication_c(int line, const std::string &file, long error, const std::string &text,
                                 Severity_e severity, const std::type_info &type)
    : EXBase_c(line, file, error, text, severity, type) {}
EXApplication_c::EXApplication_c(const EXApplication_c &other) : EXBase_c(other) {}
EXApplication_c &EXApplication_c::operator=(const EXApplication_c &other) {
  EXBase_c::operator=(other);
  return *this;
}
EXApplication_c::~EXApplication_c() {}
