// What a test translator throws: a copy of the record and of the registers
// the translator was given.
#pragma once

#include <eh.h>
#include <windows.h>

#include <cstring>

struct SehError {
  EXCEPTION_RECORD record;
  CONTEXT context;
  unsigned codeArgument;
};

inline void ThrowingTranslator(unsigned code, EXCEPTION_POINTERS *pointers) {
  SehError e;
  std::memcpy(&e.record, pointers->ExceptionRecord, sizeof e.record);
  std::memcpy(&e.context, pointers->ContextRecord, sizeof e.context);
  e.codeArgument = code;
  throw e;
}

// Counts the destructors run while an exception passes.
struct Sentinel {
  explicit Sentinel(int *counter) : m_counter(counter) {}
  ~Sentinel() { ++*m_counter; }
  Sentinel(const Sentinel &) = delete;
  Sentinel &operator=(const Sentinel &) = delete;
  int *m_counter;
};
