// exeventlogd: the event-log service of a shared system root.
#pragma once

// Runs the service with the command line of exeventlogd (see main.cpp);
// returns the process's exit status.
int EventLogServiceMain(int argc, char **argv);
