// exeventlogd: the event-log service of a system root shared by several users.
//
//   exeventlogd --root DIR [--notify-fd N] [--client-timeout MS]
//               [--idle-timeout MS] [--max-clients N] [--memory-limit MIB]
//               [--threads N] [--no-channels] [--user-clients N]
//               [--user-memory MIB] [--user-burst N] [--user-interval S]
//   exeventlogd --help | --version
//
// (see exeventlogd.8). The parts: server.cpp (the start), options.cpp,
// root.cpp, say.cpp (rate-limited messages), clients.cpp (a worker's
// clients and epoll loop), channels.cpp, logs.cpp (appending, archives) and
// logdirectory.h (where a source's records go); service.h joins them.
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
