/*
 * Maps what happens before and after a run to exit codes: parsed options either end here or let
 * the run go on, and a finished RunResult becomes a status, with failures reported through pmsg
 * calls.
 */
#include "gate/status-posix.h"

#include <stdlib.h>

#include "gate/exit-posix.h"
#include "text/messages-posix.h"

int gate_command_line(int argc, char** argv, Options* o) {
  options_read(argc, argv, o);
  switch (o->action) {
    case kActionHelp:
      return pmsg_help() ? 0 : kExitOwnFailure;
    case kActionVersion:
      return pmsg_version() ? 0 : kExitOwnFailure;
    case kActionUsage:
      break;
    case kActionRun:
    case kActionList:
      // A value already in o->etcd wins over the environment, and null is passed when neither is
      // set. The action is tested again afterwards because this call may turn it into
      // kActionUsage, which then shares the error report below.
      options_use_etcd(o, o->etcd ? o->etcd : getenv("QUINDO_ETCD"));
      if (o->action != kActionUsage) return -1;
      break;
  }
  pmsg_usage_error(o->error, options_error_subject(*o), o->error_note);
  return kExitOwnFailure;
}

int gate_run_status(const RunResult& r, const char* command, int* end_signal) {
  switch (r.end) {
    case kRunExited:
      return r.status;
    case kRunSignaled:
      *end_signal = r.status;
      // Signal 15, for example, gives 143.
      return 128 + r.status;
    case kRunNotFound:
      pmsg_not_started(command, r.error);
      return kExitNotFound;
    case kRunCannotRun:
      pmsg_not_started(command, r.error);
      return kExitCannotRun;
    case kRunOwnFailure:
      pmsg_failure(r.what, r.error, nullptr);
      return kExitOwnFailure;
    case kRunRunning:
      break;
  }
  // Reached when the result is still marked kRunRunning, as the other cases return.
  pmsg_problem("", kTextStillRunning);
  return kExitOwnFailure;
}
