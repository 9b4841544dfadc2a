// `exevt clear` and `exevt export`: what Event Viewer's "Clear Log..." and
// "Save Filtered Log File As..." do (wevtutil cl /bu, wevtutil epl).
#pragma once

#include "commands.h"

namespace exevt {

// "clear": clears a log through ClearEventLogA, its records saved first to a
// new file with --backup. On a root shared through the service only root
// may clear.
Runner DefineClear(CLI::App &sub, const Options &view);

// "export": the records the view's options choose (file, --archives,
// filters) saved as a new .evt file, numbered from 1 in the order shown.
Runner DefineExport(CLI::App &sub, const Options &view);

}  // namespace exevt
