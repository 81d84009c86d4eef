// velmora-svcmgr: the Linux stand-in for the Windows service control manager, for this
// system's services. Linux only; never shipped.
//
// How the Windows manager's pieces stand here:
//
//   Windows                              here
//   -----------------------------------  ---------------------------------------------------
//   the manager's RPC endpoint           SOCK_SEQPACKET socket kSocketPath in the root-owned
//                                        folder kRunDir (mode 0755; nobody else takes the name)
//   full access (administrators)         the caller's kernel identity is root (SO_PEERCRED);
//                                        anyone else gets 5 for every request
//   the services' registry keys          one record file per service under kRecordsDir (root,
//                                        0600), replaced atomically; the state folder is apart
//   LocalSystem, own process             root, in a process group of its own (the job: the
//                                        group is ended when the main process ends)
//   the service SID                      the system group named after the service (made in
//                                        /etc/group when missing) among the process's groups
//   required privileges                  the bounding (so permitted and effective) set made
//                                        from them by the launcher's privilege map, plus
//                                        CAP_KILL, the hold on jobs the process makes
//   the control dispatcher's pipe        an inherited SOCK_SEQPACKET socket:
//                                        VELMORA_SERVICE_FD and VELMORA_SERVICE_NAME
//   the system environment               the daemon's environment
//   the process handle                   a pidfd
//   the start timeout (30 s)             no status within it: the process group is ended, 1053
//   stop                                 the control, the wait hint (20 s before the first),
//                                        then the process group is ended
//   failure actions                      restarts after the configured delays, the count
//                                        reset after the reset period without failure; a
//                                        stop with a non-zero code counts when so configured;
//                                        nothing counts after a stop or shutdown was asked
//   boot                                 starting the daemon: it drops records marked for
//                                        deletion and starts the automatic services
//   shutdown                             SIGTERM or SIGINT: every service gets the shutdown
//                                        control, then the daemon ends when they have
//
// Every duration of the manager (start time, waits, restart delays, reset period) is multiplied
// by the time scale, so tests run the schedule in milliseconds; the start time stays at least
// 1 s.
#pragma once

#include "internal/base/error.h"

namespace velmora::svcmgr {

struct Options {
  double time_scale = 1.0;
};

// Runs the manager until SIGTERM or SIGINT and every service has ended; an error when it cannot
// take its socket or its records folder.
base::Result<void> Run(const Options& options);

}  // namespace velmora::svcmgr
