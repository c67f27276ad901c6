// `quindo --list [NAME]`: who holds the slots, as a table or (--json) as one
// JSON document. Both modes write the same listing: the local gate from the
// records of os/records-posix.h (list_run), the etcd gate from the keys of
// its cluster (quindo-etcd), each handing its holders to a Listing.
//
// With NAME, a header line and one line per held slot: the slot, the host,
// the pid of the process that holds it (quindo's while it lives, else the
// command's), the user, when it started (the time today, else the date), how
// long it has run, and the command, shell-quoted; "-" for what is not known
// (a slot held with no record that can be read). Without NAME, one line per
// NAME that has a held slot: the NAME, how many of its slots are held, and
// the COUNTs its holders gave. The columns are aligned; on a terminal only
// the command is cut to its width.
//
// The JSON document is the same with and without NAME (doc/quindo.1 gives it
// field by field): {"names": [{"name", "held", "counts", "holders": [...]}]},
// with NAME exactly that NAME's entry, without NAME every NAME that has a
// held slot; a field a mode cannot know is null.
#ifndef QUINDO_GATE_LIST_POSIX_H_
#define QUINDO_GATE_LIST_POSIX_H_

#include <stddef.h>
#include <stdint.h>

#include "text/text-posix.h"

/// "MM:SS", "HH:MM:SS" or "D-HH:MM:SS", as ps shows elapsed time.
void text_elapsed(TextBuf* t, int64_t seconds);

/// The inverse of name_encode: every %XX (either case of hexadecimal) as its
/// byte, anything else as it is. Writes at most `size` - 1 bytes and a zero.
void name_decode(const char* enc, char* out, size_t size);

/// One held slot as the listing shows it. What is not known is 0, null or
/// false, and shows as "-" in the table and null in JSON.
struct ListHolder {
  int32_t slot;
  const char* host;     ///< the machine the holder runs on
  bool known;           ///< false: held, but by whom is not known
  int64_t pid;          ///< the process that holds the slot now
  int64_t quindo_pid;
  int64_t command_pid;
  bool uid_known;
  int64_t uid;
  const char* user;     ///< null: the name of `uid`, when it is known
  int32_t count;        ///< the holder's COUNT
  int32_t slots;        ///< how many slots the holder took (--slots)
  bool start_known;
  int64_t started_unix;  ///< wall clock, seconds since the epoch
  /// The command's words, each ended by a zero byte, `command_len` bytes;
  /// null when not known.
  const char* command;
  size_t command_len;
  bool cut;  ///< the command was cut where it was recorded
};

/// A cell table: cells in rows of `cols`, each cell's text ended by a zero
/// byte in `cells`.
struct ListTable {
  int cols;
  TextBuf cells;
  size_t n;  ///< cells so far
};

/// A listing being gathered: the names in order, each followed by its held
/// slots in slot order.
struct Listing {
  bool json;
  bool one_name;  ///< --list NAME: that name is shown even with nothing held
  int64_t now;
  TextBuf out;       ///< JSON: the document so far
  ListTable table;    ///< the table's cells, header first
  // The name being gathered.
  bool has_name;
  char* name;
  size_t held, names_shown;
  int32_t* counts;    ///< its holders' COUNTs, ascending, each once
  size_t n_counts, counts_cap;
  TextBuf holders;   ///< JSON: its holders' objects
  bool failed;        ///< memory ran out
};

/// Starts a listing: with `one_name` the table of holders of one NAME, else
/// the table of names.
void listing_begin(Listing* l, bool json, bool one_name);

/// Starts the entry of `name`; the holders that follow are its own.
void listing_name(Listing* l, const char* name);

/// Adds a held slot of the current name.
void listing_holder(Listing* l, const ListHolder* h);

/// Writes the listing to standard output (a table's commands cut to the
/// terminal's width, when standard output is one) and frees it: 0, or 125
/// with the message written.
int listing_end(Listing* l);

/// Frees a listing that is not to be written.
void listing_drop(Listing* l);

/// This machine's name, as the listing shows it for the local gate.
const char* listing_host();

/// Lists the holders in the lock directory (`dir` from --dir, or null for
/// the private one): of `name`, or of every name when it is null. Writes to
/// standard output; returns 0, or 125 with the message written when the
/// NAME is refused or the records could not be read. Makes nothing: a
/// private directory not made yet holds nothing.
int list_run(const char* dir, const char* name, bool json);

#endif  // QUINDO_GATE_LIST_POSIX_H_
