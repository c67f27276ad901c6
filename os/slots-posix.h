// The run slots of the POSIX quindo: where their lock files live and how one
// is taken.
//
// slots-posix.cc holds what both back ends share (the directory and its
// checks, the file name, opening a lock file safely); slots-ofd-posix.cc (Linux:
// a write lock on byte i of one file, F_OFD_SETLK) and slots-flock-posix.cc (one
// file per slot, flock) each implement the gate: taking slots and the queue
// of waiting runs. CMake links one. slots-wait-posix.cc holds what wakes the head
// of the queue (inotify on Linux, a pause elsewhere).
//
// A slot is held by an open file description: it is freed by the kernel
// when the last descriptor that refers to it is closed, whoever holds it and
// however it ends.
#ifndef QUINDO_OS_SLOTS_POSIX_H_
#define QUINDO_OS_SLOTS_POSIX_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/// Longest NAME once encoded for the file name, in bytes: the flock back
/// end's ENC.lock.I, with I up to 2147483646, must fit in 255 bytes (the
/// name limit of common file systems). Both back ends take the same names.
constexpr size_t kMaxEncodedName = 255 - sizeof(".lock.2147483646") + 1;

/// What is wrong, where no errno says it (the message catalogue words it).
enum SlotWhy {
  kSlotErrno = 0,       ///< `error` says it
  kSlotNameTooLong,     ///< the name, once encoded, is longer than `number` bytes
  kSlotFileNameTooLong, ///< a lock file's name would be too long
  kSlotSymlink,         ///< is a symbolic link
  kSlotNotDirectory,    ///< is not a directory
  kSlotNotRegular,      ///< is not a regular file
  kSlotHardLinks,       ///< has more than one hard link
  kSlotOwnedByOther,    ///< is owned by another user
  kSlotOpenToOthers,    ///< a private folder open to group or others
  kSlotNetworkNoHost,   ///< on a network file system, and this machine has no name
  kSlotMadeByOther,     ///< made by user `number` (`owner`, when known)
  kSlotReplaced,        ///< keeps being replaced
};

/// Why something about the slots failed: what it is about (a path, or empty
/// for the name) and either an errno or a SlotWhy.
struct SlotProblem {
  char subject[4096];
  int error;        ///< an errno value, or 0 when `why` says it
  SlotWhy why;      ///< kSlotErrno when `error` says it
  uint64_t number;  ///< kSlotNameTooLong: the encoded length; kSlotMadeByOther: the uid
  char owner[256];  ///< kSlotMadeByOther: the user's name, or empty
};

/// The directory of the lock files, chosen and checked, open, and the name
/// the lock files are made from. Starts zeroed (SlotPlace place = {}); a
/// place opened again lets go of what it held. Small, with its path pointed
/// to rather than kept: a run holds it among the few stack bytes it uses,
/// where 4 KiB of path would send the rest of the run's stack, or the place
/// itself as a static, to a page of memory of its own.
struct SlotPlace {
  int dir_fd;        ///< O_DIRECTORY, close-on-exec; -1 when not open
  bool shared;       ///< given with --dir or QUINDO_DIR: files 0660, owners not checked
  uid_t euid;        ///< this process's effective user id
  const char* path;  ///< the directory: `dir` as given, a fixed place, or `built`
  char* built;       ///< a path that had to be made or trimmed (malloc), or null
  char enc[kMaxEncodedName + 1];  ///< the encoded NAME (name_encode)
};

/// The longest path of a lock directory, its terminating zero included.
constexpr size_t kPlacePathRoom = 4096;

/// The encoded form of `name`, one-to-one even where file names are compared
/// without regard to case: every byte outside a-z 0-9 _ - . (and a leading
/// '.') as %XX in upper-case hexadecimal, upper-case letters included.
/// Writes at most `size` - 1 bytes and a terminating zero (nothing when
/// `size` is 0, and `out` may then be null); returns the full encoded
/// length, which may be more than was written.
size_t name_encode(const char* name, char* out, size_t size);

/// A file name of the lock directory: `enc`, then `suffix`, then `number`
/// in decimal when it is not negative ("ENC.lock", "ENC.lock.3"), into
/// out[size] with a terminating zero. False when it does not fit. Built
/// without printf: a run names its files before anything else of printf's
/// code is needed, and its first call costs a run three page faults.
bool slot_file_name(char* out, size_t size, const char* enc, const char* suffix, int64_t number);

/// Encodes `name` into place->enc (refused when longer than
/// kMaxEncodedName), chooses the directory and opens it, checked: `dir` from
/// --dir, else the environment's QUINDO_DIR, else the private place of the
/// effective user, made when missing:
///   uid 0                 /run/quindo (Linux), /var/run/quindo elsewhere
///   a home (from the password database) that the user owns
///                         HOME/.local/state/quindo, and under it a folder
///                         per host name when it is on a network file system
///   no such home          /dev/shm/quindo-UID (Linux), /tmp/quindo-UID
/// False with *problem set. `dir` (or QUINDO_DIR's value) must outlive
/// the place: place->path may be it.
bool slot_place_open(const char* dir, const char* name, SlotPlace* place,
                     SlotProblem* problem);

/// Closes the place's directory, if open, and frees what the place holds.
void slot_place_close(SlotPlace* place);

/// As slot_place_open, for a look that must change nothing (--list): no
/// folder is made. A private place that is not there yet is no failure:
/// true with *found false (and no descriptor), since nothing was ever held
/// there; otherwise *found is true once the place is open.
bool slot_place_look(const char* dir, const char* name, SlotPlace* place, bool* found,
                     SlotProblem* problem);

/// Opens (creating when missing) the lock file `file` in the place by the
/// rules of both back ends: no symbolic link followed, close-on-exec, a
/// regular file with one link (owned by this user in the private directory),
/// mode 0600, or 0660 with --dir, whatever the umask. Returns the descriptor, with what
/// fstat said of it in *st, or -1 with *problem set.
int slot_file_open(const SlotPlace* place, const char* file, struct stat* st,
                   SlotProblem* problem);

/// Sets *problem about `file` in the place: an errno, or 0 and why.
/// Always false, so that a failure can return it.
bool slot_problem_file(SlotProblem* problem, const SlotPlace* place,
                       const char* file, int error, SlotWhy why);

/// Whether `file` in the place still names the file that `held` describes
/// (device and inode). A file replaced after it was opened gives false.
bool slot_file_current(const SlotPlace* place, const char* file,
                       const struct stat& held);

/// Most slots one run may take (--slots): the flock() back end holds a
/// descriptor per slot.
constexpr int32_t kMaxSlotsPerRun = 1024;

/// The slots a run holds: their indices, ascending, and the descriptors that
/// hold them (one for the byte locks, one per slot for flock()), all
/// close-on-exec.
///
/// Room for up to kSlotsInPlace slots is in the struct itself; slots_held_init
/// allocates room for more, so that a run of one slot touches a few bytes,
/// not the 8 KiB that the most slots need. It points into itself: pass it
/// by pointer, never copy it.
constexpr int32_t kSlotsInPlace = 16;
struct SlotsHeld {
  int32_t n;
  int n_fd;
  int32_t* index;  ///< index_in_place, or allocated
  int* fd;         ///< fd_in_place, or allocated
  int32_t index_in_place[kSlotsInPlace];
  int fd_in_place[kSlotsInPlace];
};

/// Makes `held` empty, with room for `k` slots (1 <= k <= kMaxSlotsPerRun).
/// False when that room could not be allocated (errno is set). The room is
/// never given back: a run holds its slots until it ends.
bool slots_held_init(SlotsHeld* held, int32_t k);

/// One NAME's gate as a run sees it while it takes, or waits in the queue
/// for, its slots: the back end's open files. slot_gate_open fills it.
struct SlotGate {
  SlotPlace* place;
  int32_t count;       ///< COUNT of this run
  int32_t k;           ///< slots this run takes (--slots)
  int file_fd;         ///< byte locks: the lock file, kept open; else -1
  struct stat file_st; ///< what file_fd was when opened
  int queue_fd;        ///< flock(): ENC.queue, the ticket counter; else -1
  int presence_fd;     ///< flock(): ENC.waiting, held shared while queued
  int folder_fd;       ///< flock(): the folder opened anew, held shared while queued
  int ticket_fd;       ///< flock(): this waiter's ticket file
  int64_t ticket;      ///< this run's place in the queue, or -1
  int64_t ahead;       ///< flock(): the next ticket ahead to wait out
  int watch_fd;        ///< inotify while at the head of the queue, or -1
  int polls;           ///< looks without a watch, for the growing pause
  int32_t free_seen;   ///< after kSlotBusy: the free slots seen (< k)
};

/// The outcome of one attempt.
enum SlotTake {
  kSlotTaken = 0,  ///< *held has the slots
  kSlotBusy,       ///< fewer than k of 0 .. count-1 are free
  kSlotFailed,     ///< *problem says why
};

/// Opens the gate of place->enc in the place for a run that takes `k` of
/// `count` slots. False with *problem set.
bool slot_gate_open(SlotPlace* place, int32_t count, int32_t k, SlotGate* gate,
                    SlotProblem* problem);

/// Leaves the queue if in it and closes every descriptor of the gate except
/// those in `keep` (or all, when it is null). With `keep`, a watch is
/// dropped and its descriptor left open (slot_watch_drop).
void slot_gate_close(SlotGate* gate, const SlotsHeld* keep);

/// Whether the gate's files are still those the place names: false once the
/// lock directory or file was removed or replaced.
bool slot_gate_current(const SlotGate* gate);

/// Takes the lowest k free slots of 0 .. count-1 without waiting, all or
/// none. `head`: the run waits at the head of the queue, so its looks must
/// not wake itself (slot_watch_wait). The cost follows the slots held, not
/// count.
SlotTake slots_take(SlotGate* gate, bool head, SlotsHeld* held, SlotProblem* problem);

/// Gives back what slots_take took, so that the head of the queue sees it.
void slots_release(SlotGate* gate, SlotsHeld* held);

/// How many slots of 0 .. count-1 are free now, counted up to k, looked at
/// without taking any (so that a waiter behind others can say why it gave
/// up without touching what the head is owed). -1 with *problem set.
int32_t slots_free(SlotGate* gate, SlotProblem* problem);

/// Whether runs wait in the queue of the gate: 1 yes, 0 no, -1 *problem set.
int slot_queue_busy(SlotGate* gate, SlotProblem* problem);

/// What waiting for a turn in the queue came to.
enum SlotTurn {
  kTurnHead = 0,      ///< every run ahead has left: this one is the head
  kTurnInterrupted,   ///< a signal's handler ran (the time limit): ask again
  kTurnFailed,        ///< *problem says why
};

/// Joins the queue at its end. kTurnInterrupted when a signal came first.
SlotTurn slot_queue_join(SlotGate* gate, SlotProblem* problem);

/// Blocks until every run ahead in the queue has left (taken its slots,
/// given up or died). Only the run just ahead is watched, so a run leaving
/// wakes one other.
SlotTurn slot_queue_turn(SlotGate* gate, SlotProblem* problem);

/// Leaves the queue (the kernel does it too when the run dies).
void slot_queue_leave(SlotGate* gate);

/// At the head, before its first look at the slots: starts watching for
/// what frees them, so that nothing freed after a look goes unheard.
void slot_watch_start(SlotGate* gate);

/// At the head: waits at most `ns` for a sign that slots were freed (or the
/// files removed): 1 such a sign, 0 the time passed with nothing heard, -1
/// a signal's handler ran. Without inotify, a short pause that grows, then
/// 0. Either way the slots are worth a look after it.
int slot_watch_wait(SlotGate* gate, int64_t ns);

// For the back ends: what wakes the head of the queue.

/// What a watch reports.
enum SlotWatchKind {
  kWatchFile = 0,  ///< every close of one file, and its removal
  kWatchDir,       ///< closes of files written through, in one folder
};

/// An inotify descriptor watching `path` as `kind` says, or -1 where there
/// is none (then the head pauses instead).
int slot_watch_open(const char* path, SlotWatchKind kind);

/// Stops the watch without closing its descriptor (close-on-exec), so that
/// the kernel's slow tearing down of it is done while the command runs
/// rather than before it starts.
void slot_watch_drop(int watch_fd);

/// Waits at most `ns` on `watch_fd` for an event (for kWatchDir one of a
/// file whose name begins with `prefix`): 1 one came, 0 the time passed, -1
/// a signal's handler ran. watch_fd -1: a pause of 2 ms doubling with
/// *polls up to 64 ms, never more than `ns`, then 0 (nothing was heard).
int slot_watch_events(int watch_fd, const char* prefix, int* polls, int64_t ns);

/// How many times a lock file found replaced after it was locked is opened
/// again before the attempt gives up.
constexpr int kReplacedRetries = 16;

/// How many times a run of several slots looks again when a slot it chose
/// as free was taken by another run before it could lock it.
constexpr int kTakenRetries = 16;

#endif  // QUINDO_OS_SLOTS_POSIX_H_
