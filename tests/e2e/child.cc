// e2e_child: the command the end-to-end tests have quindo run.
//
// It is told what to do through its environment only, so that its command
// line stays whatever quindo made of the test's words:
//
//   QUINDO_E2E_RECORDS  folder that receives the record of this run
//   QUINDO_E2E_STARTED  name of an event to set once it runs
//   QUINDO_E2E_RELEASE  name of an event to wait for before it ends
//   QUINDO_E2E_SLEEP    milliseconds to sleep before it ends
//   QUINDO_E2E_EXIT     its exit code, decimal, may be negative (default 0)
//   QUINDO_E2E_SIGNAL   value of an event handle it should have inherited,
//                       decimal: it sets that event
//
// The record is a new file per process (rec-N.txt, the first N free), so runs
// at the same time never write into one file:
//
//   <start> <end> <interrupted>\n<module path>\n<current directory>\n
//   <command line, raw bytes>
//
// start and end are QueryPerformanceCounter readings taken once running and
// right before ending; interrupted is 1 when Ctrl+C or Ctrl+Break reached it
// while it waited for QUINDO_E2E_RELEASE (it then stops waiting).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

// Waiting for a release never takes longer than this: a test that forgot to
// release does not leave the child behind for good.
const DWORD kLongestHold = 60000;

HANDLE g_interrupt;
volatile LONG g_interrupted;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  InterlockedExchange(&g_interrupted, 1);
  SetEvent(g_interrupt);
  return TRUE;
}

bool env(const char* name, char* buf, DWORD size) {
  DWORD n = GetEnvironmentVariableA(name, buf, size);
  return n > 0 && n < size;
}

long long now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

void write_record(const char* folder, long long start, long long end) {
  char module[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(NULL, module, MAX_PATH);
  module[n <= MAX_PATH ? n : 0] = '\0';
  char cwd[MAX_PATH + 1];
  n = GetCurrentDirectoryA(sizeof cwd, cwd);
  cwd[n < sizeof cwd ? n : 0] = '\0';
  const char* line = GetCommandLineA();
  size_t size = strlen(module) + strlen(cwd) + strlen(line) + 64;
  char* text = (char*)malloc(size);
  if (!text) return;
  int len = snprintf(text, size, "%lld %lld %ld\n%s\n%s\n%s", start, end,
                     (long)g_interrupted, module, cwd, line);
  for (int i = 0; i < 100000; ++i) {
    char path[MAX_PATH + 32];
    snprintf(path, sizeof path, "%s\\rec-%d.txt", folder, i);
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      break;
    }
    DWORD written;
    WriteFile(f, text, (DWORD)len, &written, NULL);
    CloseHandle(f);
    break;
  }
  free(text);
}

}  // namespace

int main() {
  long long start = now();
  g_interrupt = CreateEventA(NULL, TRUE, FALSE, NULL);
  SetConsoleCtrlHandler(on_console_event, TRUE);

  char buf[MAX_PATH + 1];
  if (env("QUINDO_E2E_STARTED", buf, sizeof buf)) {
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, buf);
    if (e) {
      SetEvent(e);
      CloseHandle(e);
    }
  }
  if (env("QUINDO_E2E_SIGNAL", buf, sizeof buf))
    SetEvent((HANDLE)(ULONG_PTR)strtoul(buf, NULL, 10));
  if (env("QUINDO_E2E_RELEASE", buf, sizeof buf)) {
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, buf);
    if (e) {
      HANDLE both[2] = {e, g_interrupt};
      WaitForMultipleObjects(2, both, FALSE, kLongestHold);
      CloseHandle(e);
    }
  }
  if (env("QUINDO_E2E_SLEEP", buf, sizeof buf)) Sleep((DWORD)atol(buf));

  long long end = now();
  if (env("QUINDO_E2E_RECORDS", buf, sizeof buf)) write_record(buf, start, end);
  UINT code = 0;
  if (env("QUINDO_E2E_EXIT", buf, sizeof buf)) code = (UINT)strtol(buf, NULL, 10);
  ExitProcess(code);
}
