#include "commands.h"

#include "clear.h"
#include "forward.h"

#ifdef EXEVT_HAVE_SERVE
#include "serve.h"
#endif

namespace exevt {

const std::vector<Command> kCommands = {
    {"clear", "clears a log, its records saved first with --backup", DefineClear},
    {"export", "saves the records shown as a new .evt file", DefineExport},
#ifdef EXEVT_HAVE_SERVE
    {"serve", "the log in a browser, live: list, filters, counts", DefineServe},
#endif
    {"forward", "ship the logs to their syslog collectors", DefineForward},
};

}  // namespace exevt
