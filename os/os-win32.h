// The few operating-system operations quindo.exe needs.
//
// os-win32.cc implements them with the real Win32 calls and is linked into
// quindo.exe; the host unit tests link an in-memory fake (tests/unit/os_fake.cc)
// instead. Nothing above this header includes <windows.h>.
#ifndef QUINDO_OS_OS_WIN32_H_
#define QUINDO_OS_OS_WIN32_H_

#include <stddef.h>
#include <stdint.h>

/// Opaque handle to an open kernel object (a semaphore).
typedef void* OsHandle;

// --- Memory: the runtime library's heap (malloc / free). ---------------------

/// Returns null when no memory can be had.
void* os_alloc(size_t size);
void os_free(void* p);

// --- Start-up: what the program reads once before its own code runs. --------

/// The process command line as the system holds it (GetCommandLineA).
const char* os_command_line();

/// Writes the executable's full path into buf (at least 256 bytes), asking for
/// at most 255 characters (GetModuleFileNameA). Returns its length; 0 and an
/// empty string when the system gives nothing.
size_t os_module_path(char* buf);

/// A private copy of the environment block: name=value strings, each ended by
/// a zero byte, the block ended by an empty string (GetEnvironmentStrings).
/// Allocated with os_alloc; null when it cannot be read or copied.
char* os_environment_block();

/// The system's ANSI code page (GetACP) and, for each byte, whether it opens a
/// double-byte character under that code page (IsDBCSLeadByteEx).
unsigned os_ansi_code_page(bool lead_bytes[256]);

// --- The standard error stream. ----------------------------------------------

/// Hands the bytes to the system as they are, in one write, to the standard
/// error handle the process received. A failed write is ignored on purpose.
void os_write_stderr(const char* bytes, size_t len);

// --- The named semaphore. ----------------------------------------------------

/// Creates the named semaphore with count and maximum both `count`, or opens
/// the existing one of that name; no security attributes, so the handle is not
/// inheritable. On failure returns false and sets *error (GetLastError).
bool os_semaphore_open(const char* name, int32_t count, OsHandle* handle,
                       uint32_t* error);

/// Takes one unit without waiting. True when a unit was taken.
bool os_semaphore_try_take(OsHandle handle);

/// Gives one unit back.
void os_semaphore_give(OsHandle handle);

void os_close(OsHandle handle);

/// The system's text for an error code, allocated by the system, or null when
/// it has none (FormatMessageA). Free it with os_free_error_text.
char* os_error_text(uint32_t code);
void os_free_error_text(char* text);

/// From here on Ctrl+C and Ctrl+Break no longer end this process: the console
/// still delivers them to the child, which decides for itself, and the gate
/// lives on to give its run slot back.
void os_ignore_console_interrupts();

// --- Files and processes, for the command launch. ----------------------------

/// Whether the name exists, as a file or a directory (GetFileAttributesA).
bool os_exists(const char* name);

/// The current directory into buf[size]. Returns its length, or 0 when it
/// cannot be read or does not fit.
size_t os_current_directory(char* buf, size_t size);

/// GetFullPathNameA: the length written, or the size needed when it does not
/// fit (>= size), or 0 on failure.
size_t os_full_path(const char* name, char* buf, size_t size);

/// GetDriveTypeA for a root such as "C:\".
unsigned os_drive_type(const char* root);

/// GetShortPathNameA: the length written, or the size needed when it does not
/// fit (>= size), or 0 on failure.
size_t os_short_path(const char* name, char* buf, size_t size);

/// Flushes every open output stream of the runtime library.
void os_flush_streams();

/// Starts a process (CreateProcessA: inheritable handles and security record,
/// no flags, this process's environment and current directory), waits for it
/// without a time-out and closes both its handles. `command_line` is writable,
/// as CreateProcessA wants it. Returns true with *exit_code set when the
/// process ran; false with *error set (GetLastError) when it was not created.
bool os_run_process(const char* application, char* command_line,
                    uint32_t* exit_code, uint32_t* error);

#endif  // QUINDO_OS_OS_WIN32_H_
