// exeventlogd: the event-log service of a system root shared by several users.
//
//   exeventlogd --root DIR [--notify-fd N] [--client-timeout MS]
//               [--idle-timeout MS] [--max-clients N] [--memory-limit MIB]
//
// It owns the logs of DIR/System32/config (mode 0644, the service's user) and
// appends what processes send to DIR/System32/config/eventlog.sock (mode
// 0666). Under systemd the socket unit may pass the listening socket
// (LISTEN_FDS). It ships the logs that have a ForwardTo value to their
// collectors (shipping.h). Runs in the foreground; SIGTERM or SIGINT end it.
#include "server.h"
#include "shipping.h"

int main(int argc, char **argv) {
  ServiceShipping shipping(argc, argv);
  return EventLogServiceMain(argc, argv);
}
