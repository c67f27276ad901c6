// child.exe: the command the benchmarks start.
//
//   child                        ends at once with status 0
//   child hold MS [DIR TAG]      sleeps MS milliseconds first; with DIR and
//                                TAG it writes DIR\TAG.run: two 64-bit
//                                performance-counter readings, taken as it
//                                starts and as it ends
//
// Each run writes a file of its own: under Wine, appends from many processes
// to one file can overwrite each other.
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  LARGE_INTEGER began;
  QueryPerformanceCounter(&began);
  if (argc < 3 || strcmp(argv[1], "hold") != 0) return 0;
  Sleep((DWORD)atoi(argv[2]));
  LARGE_INTEGER ended;
  QueryPerformanceCounter(&ended);
  if (argc < 5) return 0;

  char name[MAX_PATH];
  if (strlen(argv[3]) + strlen(argv[4]) + 6 > sizeof name) return 2;
  strcpy(name, argv[3]);
  strcat(name, "\\");
  strcat(name, argv[4]);
  strcat(name, ".run");
  HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return 3;
  LONGLONG times[2] = {began.QuadPart, ended.QuadPart};
  DWORD written = 0;
  BOOL ok = WriteFile(f, times, sizeof times, &written, NULL);
  CloseHandle(f);
  return ok && written == sizeof times ? 0 : 4;
}
