#include "commands.h"

#ifdef EXEVT_HAVE_SERVE
#include "serve.h"
#endif

namespace exevt {

const std::vector<Command> kCommands = {
#ifdef EXEVT_HAVE_SERVE
    {"serve", "the log in a browser, live: list, filters, counts", DefineServe},
#endif
};

}  // namespace exevt
