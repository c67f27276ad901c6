// An in-memory OS for the unit tests: it records what the core asks of the
// system and answers from tables the test fills in.
#ifndef QUINDO_TESTS_OS_FAKE_H_
#define QUINDO_TESTS_OS_FAKE_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

struct FakeSemaphore {
  int32_t count;
  int32_t maximum;
  int handles;
};

struct FakeSpawn {
  std::string application;
  std::string command_line;
  int32_t free_slots;  ///< the count of the gate's semaphore while it ran
};

struct FakeOs {
  // Start-up.
  std::string command_line;
  std::string module_path = "C:\\tools\\quindo.exe";
  std::vector<std::string> environment;  ///< name=value entries, in order
  bool environment_unreadable = false;
  unsigned code_page = 1252;

  // Standard error: every write, as handed to the system.
  std::vector<std::string> writes;
  std::string stderr_text() const;

  // Memory: the n-th allocation from now (0 = the next) fails; -1 none.
  int fail_alloc_at = -1;
  int allocations = 0;
  int live = 0;  ///< blocks allocated and not yet freed

  // Files: names that exist, exactly as they must be asked for.
  std::set<std::string> files;
  std::vector<std::string> exists_asked;  ///< every name asked about, in order
  std::string current_directory = "C:\\work";
  bool current_directory_fails = false;
  std::map<std::string, std::string> full_paths;  ///< else cwd + "\\" + name
  std::map<std::string, unsigned> drive_types;    ///< root -> type; else 3
  std::map<std::string, std::string> short_paths; ///< else the call fails

  // Semaphores.
  std::map<std::string, FakeSemaphore> semaphores;
  std::map<std::string, uint32_t> refused_names;  ///< name -> error code
  std::map<uint32_t, std::string> error_texts;
  int error_texts_live = 0;

  // Processes.
  std::vector<FakeSpawn> spawns;
  uint32_t create_error = 0;       ///< non-zero: CreateProcessA fails so
  uint32_t exit_code = 0;
  int flushes = 0;
  bool interrupts_ignored = false;

  /// Every operation, in order, as short words ("open", "take", "spawn", ...).
  std::vector<std::string> events;
};

/// The one fake, reset to its defaults in place: references to it stay valid.
FakeOs& fake_os_reset();
FakeOs& fake_os();

#endif  // QUINDO_TESTS_OS_FAKE_H_
