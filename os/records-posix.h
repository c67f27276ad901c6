// Who holds the slots: a record per held slot, written by the run that
// holds it, and read by `quindo --list`.
//
// The record is a fixed-size region of its own, written with one pwrite, so
// that a record of one slot can never damage another's; a checksum lets the
// listing drop a record caught half-written. Whether a record's slot is held
// is never taken from the record: the record is tied to the slot's own open
// file description (so it ends with the last of the slot's holders, and the
// command gets no descriptor for it but the slot's), and the listing asks
// about a lock without taking one, so it can neither delay nor refuse a run.
//
// Byte locks (records-ofd-posix.cc): the records live in the lock file,
// DIR/ENC.lock, slot i's record at offset i * kRecordSize of its data (the
// slots are locks on bytes, which hold no data). The holder takes a write
// lock on byte kRecordLockBase + i (os/bytes-ofd-posix.h) with F_OFD_SETLK
// through the description that holds the slot, so the record's lock is the
// slot's in all but its byte. The listing asks with F_OFD_GETLK.
//
// flock() (records-flock-posix.cc): slot i's record is at the start of its
// slot file, DIR/ENC.lock.I, and is tied to the slot's flock through the
// slot's descriptor (see there for how it is asked on each system).
//
// A lock of another program over a lock file (lockf) holds no record: only
// a lock of the shape the holders take counts.
//
// A record is best effort for the run: when it cannot be written, the run
// goes on unlisted.
#ifndef QUINDO_OS_RECORDS_POSIX_H_
#define QUINDO_OS_RECORDS_POSIX_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "os/slots-posix.h"

/// The size of one record's region.
constexpr size_t kRecordSize = 2048;

/// What a run records about itself.
struct RecordInfo {
  int32_t slot;
  int32_t count;        ///< the holder's COUNT
  const char* name;     ///< NAME as given
  char** command;       ///< COMMAND and its arguments, null-terminated
  pid_t quindo_pid;
  pid_t command_pid;    ///< 0 while not known
  uid_t uid;            ///< the holder's effective user id
  int64_t started_sec;  ///< wall clock, seconds since the epoch
};

/// A written record: the descriptor that holds its lock (-1: none), and
/// where the record itself is. Both are the slot's own descriptor, which
/// only the slot's holder may close.
struct RecordHeld {
  int lock_fd;
  int data_fd;
  off_t at;  ///< the region's offset in data_fd
};

/// Writes the record of `info->slot` and takes its lock, once the slot is
/// held through `slot_fd` (byte locks: the lock file's descriptor; flock():
/// the slot file's), where the record and its lock go: nothing of the
/// record's own is opened, so the record lives as long as the slot, however
/// the slot's descriptor is handed on. False when no record could be made
/// (held->lock_fd is then -1); the run goes on regardless.
bool record_hold(const SlotPlace* place, const RecordInfo* info, int slot_fd, RecordHeld* held);

/// The wall clock in seconds since the epoch, as records keep the start.
int64_t record_now();

/// Adds the command's pid to a written record, once the command has started
/// (one small write of its own, outside the checksum, with its own check).
void record_note_command(const RecordHeld* held, pid_t pid);

/// A record as the listing read it, checked.
struct RecordSeen {
  int32_t slot;
  /// False for a slot held with no record that could be read whole and
  /// held (none written, torn, left by an earlier holder): then only `slot`
  /// is set.
  bool known;
  int32_t count;
  pid_t quindo_pid;
  pid_t command_pid;  ///< 0 when not known
  /// Who held the slot, found before its lock was asked (record_find_holder):
  /// quindo while it lives, else the command, which keeps the slot's
  /// descriptor after quindo ended. Asked in that order, a lock still held
  /// after the look means this process held it at the look.
  pid_t holder_pid;
  uid_t uid;
  int64_t started_sec;
  bool cut;              ///< the command was longer than the region holds
  char name[kMaxEncodedName + 16];
  /// The command's words, each ended by a zero byte, `command_len` bytes.
  char command[kRecordSize];
  size_t command_len;
};

/// Called for each slot held while it was read: with its record, or with
/// seen->known false when it has none that can be shown.
typedef void (*RecordVisit)(const RecordSeen* seen, void* ctx);

/// Reads the held slots of the encoded name `enc` in the place and their
/// records, in slot order. A missing file is nothing held; an entry that is
/// not a regular file of the place's rules (a link, a FIFO, a folder, a file
/// of another user in a private place) is skipped as if missing. False with
/// *problem set when the records could not be read.
bool records_list(const SlotPlace* place, const char* enc, RecordVisit visit, void* ctx,
                  SlotProblem* problem);

/// Whether the directory entry `file` is where a name's slots and records
/// are (byte locks: its lock file; flock(): one of its slot files); then
/// its encoded name (the part before the suffix) goes to `enc`.
bool records_file_name(const char* file, char* enc, size_t size);

/// Begins a listing of the place. Neither back end needs anything done now
/// (no listing takes a lock); kept so that one may. False with *problem set.
bool records_list_begin(const SlotPlace* place, SlotProblem* problem);

/// Opens `file` in the place read-only for a listing, without following a
/// link: the descriptor, when it is a regular file with one link (this
/// user's, in a private place); -1 when it is missing or not such a file (a
/// listing skips it); -2 when opening failed otherwise (errno is set).
int record_file_look(const SlotPlace* place, const char* file);

/// Fills seen->holder_pid; the back ends call it on a decoded record before
/// they ask whether its lock is held.
void record_find_holder(RecordSeen* seen);

/// Decodes a record, checked: the magic, the size, the checksum, the slot
/// it should be. False for anything else (a torn or foreign region).
bool record_decode(const unsigned char* region, size_t len, int32_t slot, RecordSeen* seen);

/// The region of a record: everything of `info` (the command cut to fit).
/// Returns the bytes used.
size_t record_encode(const RecordInfo* info, unsigned char* region);

/// Writes the record of `info` into `fd` at offset `at`: one pwrite of the
/// bytes used, so that a reader sees the old region or the new one. False
/// when it was not written whole.
bool record_write(int fd, const RecordInfo* info, off_t at);

/// Where in a region the command's pid pair is (8 bytes).
constexpr size_t kRecordPidAt = 8;

#endif  // QUINDO_OS_RECORDS_POSIX_H_
