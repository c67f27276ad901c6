// The OS layer on Win32.
#include "os/os-win32.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

void* os_alloc(size_t size) { return malloc(size); }

void os_free(void* p) { free(p); }

const char* os_command_line() { return GetCommandLineA(); }

size_t os_module_path(char* buf) {
  DWORD n = GetModuleFileNameA(NULL, buf, 255);
  // NOTE: on truncation older systems leave the buffer without its zero.
  if (n > 255) n = 0;
  buf[n] = '\0';
  return n;
}

char* os_environment_block() {
  // NOTE: the A function is GetEnvironmentStrings; there is no ...StringsA
  // in older SDK headers.
  char* block = GetEnvironmentStrings();
  if (!block) return NULL;
  size_t size = 0;
  while (block[size] != '\0') size += strlen(block + size) + 1;
  char* copy = (char*)malloc(size + 1);
  if (copy) memcpy(copy, block, size + 1);
  // Ignored, because the copy is what is used from here on.
  (void)FreeEnvironmentStringsA(block);
  return copy;
}

unsigned os_ansi_code_page(bool lead_bytes[256]) {
  UINT acp = GetACP();
  for (int b = 0; b < 256; ++b) lead_bytes[b] = IsDBCSLeadByteEx(acp, (BYTE)b) != 0;
  return acp;
}

void os_write_stderr(const char* bytes, size_t len) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == NULL || h == INVALID_HANDLE_VALUE) return;  // no stream to write to
  DWORD written;
  // Ignored, because a message that cannot be shown must not change the run.
  (void)WriteFile(h, bytes, (DWORD)len, &written, NULL);
}

bool os_semaphore_open(const char* name, int32_t count, OsHandle* handle,
                       uint32_t* error) {
  HANDLE h = CreateSemaphoreA(/* security */ NULL, count, count, name);
  if (h == NULL) {  // NOTE: null on failure, not INVALID_HANDLE_VALUE
    *error = GetLastError();
    return false;
  }
  *handle = h;
  return true;
}

bool os_semaphore_try_take(OsHandle handle) {
  return WaitForSingleObject((HANDLE)handle, 0) == WAIT_OBJECT_0;
}

void os_semaphore_give(OsHandle handle) {
  // Ignored, because only a unit that is not ours fails here, and nothing
  // more can be done about it.
  (void)ReleaseSemaphore((HANDLE)handle, 1, NULL);
}

static void close_quietly(HANDLE h) {
  // Ignored, because the end of the process closes it in any case.
  (void)CloseHandle(h);
}

void os_close(OsHandle handle) { close_quietly((HANDLE)handle); }

char* os_error_text(uint32_t code) {
  char* text = NULL;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,  // 0x1100
      /* source */ NULL, code, /* language: user default */ 0x0400,
      (LPSTR)&text, 0, NULL);
  if (n == 0) {
    if (text) LocalFree(text);
    return NULL;
  }
  return text;
}

void os_free_error_text(char* text) {
  // Ignored, because the text is lost either way.
  (void)LocalFree(text);
}

static BOOL WINAPI ignore_interrupt(DWORD event) {
  // Ctrl+C and Ctrl+Break reach the child as well; the gate waits for it.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

void os_ignore_console_interrupts() {
  // A handler routine, not SetConsoleCtrlHandler(NULL, TRUE): that setting
  // would be inherited by the child and take Ctrl+C away from it.
  // Ignored, because without it the default action stays and the run goes on.
  (void)SetConsoleCtrlHandler(ignore_interrupt, TRUE);
}

bool os_exists(const char* name) {
  return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

size_t os_current_directory(char* buf, size_t size) {
  DWORD n = GetCurrentDirectoryA((DWORD)size, buf);
  return (n == 0 || n >= size) ? 0 : n;
}

size_t os_full_path(const char* name, char* buf, size_t size) {
  return GetFullPathNameA(name, (DWORD)size, buf, NULL);
}

unsigned os_drive_type(const char* root) { return GetDriveTypeA(root); }

size_t os_short_path(const char* name, char* buf, size_t size) {
  return GetShortPathNameA(name, buf, (DWORD)size);
}

void os_flush_streams() {
  // Ignored, because nothing that quindo writes goes through a stream.
  (void)fflush(NULL);
}

bool os_run_process(const char* application, char* command_line,
                    uint32_t* exit_code, uint32_t* error) {
  SECURITY_ATTRIBUTES sa;
  memset(&sa, 0, sizeof sa);
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = NULL;
  sa.bInheritHandle = TRUE;

  STARTUPINFOA si;  // 68 bytes; flags 0, so wShowWindow is not applied
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.wShowWindow = SW_SHOWDEFAULT;

  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  if (CreateProcessA(application, command_line, &sa, &sa,
                     /* inherit handles */ TRUE, /* flags */ 0,
                     /* environment */ NULL, /* current directory */ NULL, &si,
                     &pi) != 1) {
    *error = GetLastError();
    return false;
  }

  DWORD code = (DWORD)-1;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(pi.hProcess, &code)) {
    code = (DWORD)-1;  // ran, but its status cannot be read
  }
  close_quietly(pi.hProcess);
  close_quietly(pi.hThread);
  *exit_code = code;
  return true;
}
