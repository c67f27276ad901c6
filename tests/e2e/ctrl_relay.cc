// e2e_ctrl_relay: runs one quindo in the console of its own that the test
// gave it (CREATE_NO_WINDOW), and once quindo's child runs, raises Ctrl+C (or
// Ctrl+Break) for every process of that console. A console of its own keeps
// the event away from the test driver and from tests running beside it.
//
// Wine refuses Ctrl+Break both for process group 0 and for a group made with
// CREATE_NEW_PROCESS_GROUP; the relay then ends with kEventRefused.
//
//   QUINDO_E2E_APP      quindo's path
//   QUINDO_E2E_LINE     quindo's raw command line
//   QUINDO_E2E_STARTED  name of the event the child sets once it runs
//   QUINDO_E2E_BREAK    when set, Ctrl+Break instead of Ctrl+C
//
// quindo inherits the relay's environment and standard handles. The relay
// exits with quindo's exit status, or with one of the codes below when it
// could not get that far.
#include <string.h>
#include <windows.h>

namespace {

const UINT kCannotStart = 0xE2E00001;
const UINT kChildNeverRan = 0xE2E00002;
const UINT kEventRefused = 0xE2E00003;
const UINT kGateNeverEnded = 0xE2E00004;

// A handler routine, not SetConsoleCtrlHandler(NULL, TRUE): that setting
// would be inherited by quindo and so decide the test for it.
BOOL WINAPI survive(DWORD) { return TRUE; }

bool env(const char* name, char* buf, DWORD size) {
  DWORD n = GetEnvironmentVariableA(name, buf, size);
  return n > 0 && n < size;
}

}  // namespace

int main() {
  // A parent may have started the relay with Ctrl+C disabled, and quindo would
  // inherit that: enable it, as an ordinary console does.
  SetConsoleCtrlHandler(NULL, FALSE);
  SetConsoleCtrlHandler(survive, TRUE);
  static char app[MAX_PATH + 1], line[32768], started[MAX_PATH + 1];
  if (!env("QUINDO_E2E_APP", app, sizeof app) ||
      !env("QUINDO_E2E_LINE", line, sizeof line) ||
      !env("QUINDO_E2E_STARTED", started, sizeof started))
    ExitProcess(kCannotStart);
  HANDLE ran = OpenEventA(SYNCHRONIZE, FALSE, started);
  if (!ran) ExitProcess(kCannotStart);

  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(app, line, NULL, NULL, /* inherit handles */ TRUE, 0,
                      NULL, NULL, &si, &pi))
    ExitProcess(kCannotStart);
  CloseHandle(pi.hThread);

  if (WaitForSingleObject(ran, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, kChildNeverRan);
    ExitProcess(kChildNeverRan);
  }
  char flag[8];
  DWORD event = env("QUINDO_E2E_BREAK", flag, sizeof flag) ? CTRL_BREAK_EVENT
                                                           : CTRL_C_EVENT;
  // Process group 0: every process attached to this console.
  if (!GenerateConsoleCtrlEvent(event, 0)) {
    TerminateProcess(pi.hProcess, kEventRefused);
    ExitProcess(kEventRefused);
  }
  if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, kGateNeverEnded);
    ExitProcess(kGateNeverEnded);
  }
  DWORD status = kGateNeverEnded;
  GetExitCodeProcess(pi.hProcess, &status);
  ExitProcess(status);
}
