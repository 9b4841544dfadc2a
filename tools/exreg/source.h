// exreg register-source: makes a message module the message file of an event
// source of the Application log, as an installer does on Windows.
#pragma once

#include <string>

namespace exreg {

// Maps `module` for its resources, and writes the event-source key of the
// Application log named by the module's base name less its extension, with
// "EventMessageFile" (the module's full file name as the system reports it)
// and "TypesSupported" (7). 0 on success; 1 with a message otherwise.
int RegisterSource(const std::string &module);

}  // namespace exreg
