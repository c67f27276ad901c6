// baseline.exe: the least any launcher can cost. It starts the command that
// follows its own name on its command line, waits for it and ends with its
// status; nothing else.
//
//   baseline COMMAND [ARGUMENTS ...]
#include <string.h>
#include <windows.h>

static char line[32768];  // CreateProcessA may write into the command line

int main() {
  const char* s = GetCommandLineA();
  // Our own name: quoted, or up to the first blank.
  if (*s == '"') {
    ++s;
    while (*s && *s != '"') ++s;
    if (*s) ++s;
  } else {
    while (*s && *s != ' ' && *s != '\t') ++s;
  }
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s || strlen(s) >= sizeof line) return 1;
  strcpy(line, s);

  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(/* application */ NULL, line, NULL, NULL,
                      /* inherit handles */ TRUE, 0, NULL, NULL, &si, &pi))
    return 1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return (int)code;
}
