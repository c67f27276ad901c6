// Fuzzing of the portable core against the fake OS.
//
// One input is a few header bytes followed by text fields separated by zero
// bytes:
//
//   byte 0   which check runs (taken modulo kFuzzChecks)
//   byte 1   flags: bit 0 selects code page 932 (else 1252); the other bits
//            belong to the check
//   byte 2,3 two small numbers for the check (an index, a choice)
//   then     field 0 \0 field 1 \0 ...
//
// Missing bytes read as zero and missing fields as empty, so every byte string
// is a valid input. Each check runs the code on what it decoded and aborts with
// a message on the first property that does not hold; AddressSanitizer and
// UndefinedBehaviorSanitizer watch the rest.
#ifndef QUINDO_TESTS_FUZZ_FUZZ_CORE_H_
#define QUINDO_TESTS_FUZZ_FUZZ_CORE_H_

#include <stddef.h>
#include <stdint.h>

#include <random>
#include <string>

/// The checks an input can select.
enum FuzzCheck {
  kFuzzSplit = 0,     ///< split_command_line on a raw line
  kFuzzRoundTrip,     ///< arguments written as a line and split again
  kFuzzVector,        ///< child_vector_build
  kFuzzCount,         ///< parse_count against 64-bit arithmetic
  kFuzzJoin,          ///< launch_join
  kFuzzLaunch,        ///< launch(): the search, the command line, the spawn
  kFuzzMain,          ///< quindo_main from command line to exit status
  kFuzzChecks
};

/// Runs the check the input selects. Aborts when a property fails.
void fuzz_core_one(const uint8_t* data, size_t size);

/// A random input in the format above, shaped so that every check gets lines,
/// names and PATH values near its edges (quotes, backslashes, lead bytes,
/// names around 260 bytes).
std::string fuzz_core_random_input(std::mt19937_64& rng);

#endif  // QUINDO_TESTS_FUZZ_FUZZ_CORE_H_
