// The run slots of the POSIX quindo: where their lock files live and how one
// is taken.
//
// slots-posix.cc holds what both back ends share (the directory and its
// checks, the file name, opening a lock file safely); slots-ofd.cc (Linux:
// a write lock on byte i of one file, F_OFD_SETLK) and slots-flock.cc (one
// file per slot, flock) each implement slots_try_take. CMake links one.
//
// A slot is held by an open file description: it is freed by the kernel
// when the last descriptor that refers to it is closed, whoever holds it and
// however it ends.
#ifndef QUINDO_OS_SLOTS_H_
#define QUINDO_OS_SLOTS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/// Longest NAME once encoded for the file name, in bytes.
constexpr size_t kMaxEncodedName = 240;

/// Why something about the slots failed: what it is about (a path or the
/// name) and either an errno or a fixed text.
struct SlotProblem {
  char subject[4096];
  int error;         ///< an errno value, or 0 when `text` says it
  const char* text;  ///< a fixed English text, when `error` is 0
};

/// The directory of the lock files, chosen and checked, open.
struct SlotPlace {
  char path[4096];
  int dir_fd;     ///< O_DIRECTORY, close-on-exec
  bool shared;    ///< given with --dir: files 0660, owners not checked
  uid_t euid;     ///< this process's effective user id
  char enc[kMaxEncodedName + 1];  ///< the encoded name (name_encode)
};

/// The encoded form of `name`: every byte outside A-Z a-z 0-9 _ - . (and a
/// leading '.') as %XX in upper-case hexadecimal. Writes at most `size` - 1
/// bytes and a terminating zero; returns the full encoded length, which may
/// be more than was written.
size_t name_encode(const char* name, char* out, size_t size);

/// Chooses the directory (`dir` from --dir, or null for the private one),
/// creates the private one's last component when missing, checks it and
/// opens it. place->enc is left as it is. False with *problem set.
bool slot_place_open(const char* dir, SlotPlace* place, SlotProblem* problem);

/// Opens (creating when missing) the lock file `file` in the place by the
/// rules of both back ends: no symbolic link followed, close-on-exec, a
/// regular file (owned by this user in the private directory), mode 0600, or
/// 0660 with --dir, whatever the umask. Returns the descriptor, with what
/// fstat said of it in *st, or -1 with *problem set.
int slot_file_open(const SlotPlace* place, const char* file, struct stat* st,
                   SlotProblem* problem);

/// Sets *problem about `file` in the place: an errno, or 0 and a fixed text.
/// Always false, so that a failure can return it.
bool slot_problem_file(SlotProblem* problem, const SlotPlace* place,
                       const char* file, int error, const char* text);

/// Whether `file` in the place still names the file that `held` describes
/// (device and inode). A file replaced after it was opened gives false.
bool slot_file_current(const SlotPlace* place, const char* file,
                       const struct stat& held);

/// The outcome of one attempt.
enum SlotTake {
  kSlotTaken = 0,  ///< *fd holds the slot, close-on-exec
  kSlotBusy,       ///< every slot of 0 .. count-1 is held
  kSlotFailed,     ///< *problem says why
};

/// Takes the lowest free slot of 0 .. count-1 without waiting; its index
/// goes to *slot.
SlotTake slots_try_take(const SlotPlace* place, int32_t count, int* fd, int32_t* slot,
                        SlotProblem* problem);

/// How many times a lock file found replaced is opened again before the
/// attempt gives up.
constexpr int kReplacedRetries = 16;

#endif  // QUINDO_OS_SLOTS_H_
