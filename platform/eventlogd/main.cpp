// exeventlogd: the event-log service of a system root shared by several users.
//
//   exeventlogd --root DIR [--notify-fd N] [--client-timeout MS]
//               [--idle-timeout MS] [--max-clients N] [--memory-limit MIB]
//
// It owns the logs of DIR/System32/config (mode 0644, the service's user) and
// appends what processes send to DIR/System32/config/eventlog.sock (mode
// 0666). Under systemd the socket unit may pass the listening socket
// (LISTEN_FDS). Runs in the foreground; SIGTERM or SIGINT end it.
#include "server.h"

int main(int argc, char **argv) { return EventLogServiceMain(argc, argv); }
