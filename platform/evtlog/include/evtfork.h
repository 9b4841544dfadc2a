// The fork() handlers of the process-wide state of the event-log layer and of
// advapi32 above it. Each piece of such state is made once, as its module
// loads, and never destroyed (records may be written from atexit handlers);
// its locks must be held across fork() so that a child never inherits one
// half-way through a change. Each holder registers its handlers under its
// rank below, and fork() runs them in the order of the ranks, whatever the
// order in which the holders were made: prepare handlers from the first rank
// to the last, parent and child handlers from the last to the first.
//
// The ranks are the order in which the locks may nest: a thread that holds
// the lock of one rank may take the lock of a later rank, never of an
// earlier one.
//
// Each module that links the layer (advapi32.so, the service's program) has
// its own table.
#pragma once

namespace evtfile {

enum class ForkRank {
  kForwarders,     // the syslog collectors' queues
  kOpenLogs,       // the writer's open logs and their queues
  kServiceClient,  // advapi32: the connections to the event-log service
  kSourceCache,    // advapi32: the source -> log cache (a lookup queries the registry)
  kRegistryStore,  // advapi32: the registry's store
  kLogHandles,     // advapi32: the table of event-log handles
  kCount
};

// Registers the handlers of `rank` (replacing any registered before):
// `prepare` takes the holder's locks, `parent` releases them in the parent,
// `child` releases them in the child, which forgets what it does not have
// (any may be null). Call it while the module loads: a registration made
// while another thread forks is not seen by that fork.
void AtFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace evtfile
