// quindo_fuzz_random: feeds random inputs to the core checks (fuzz_core.h)
// without libFuzzer, so that any compiler with the sanitizers can run them.
//
//   quindo_fuzz_random [--start N] [--from I] [--runs N] [--seconds S]
//                      [--write DIR] [FILE ...]
//
// Each FILE is run first, as one input (a saved failure, a libFuzzer crash).
// Then input I, I+1, ... is made from its own generator, started from the
// start value N and its index, so "--start N --from I --runs 1 --write DIR"
// gives back exactly the input a failing run named. The run stops after
// --runs inputs or --seconds of time, whichever comes first (default: 10000
// inputs). --write DIR also saves every random input there, as a starting
// corpus for libFuzzer. Prints how many inputs were tried.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/fuzz/fuzz_core.h"

// With AddressSanitizer, its report is followed by the name of the input.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUINDO_WITH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUINDO_WITH_ASAN 1
#endif
#ifdef QUINDO_WITH_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

unsigned long long g_start = 1;
unsigned long long g_index = 0;
const char* g_file = nullptr;

// Says which input was running when a check or a sanitizer ended the run.
void report_current() {
  char msg[512];
  int n = g_file ? snprintf(msg, sizeof msg, "quindo fuzz: failed on file %s\n", g_file)
                 : snprintf(msg, sizeof msg,
                            "quindo fuzz: failed on input --start %llu --from %llu"
                            " (repeat with --runs 1 --write DIR to save it)\n",
                            g_start, g_index);
  if (n > 0 && write(2, msg, (size_t)n) < 0) {
    // Nothing more can be said.
  }
}

void on_abort(int) {
  report_current();
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// splitmix64's finaliser: nearby start values and indexes give unrelated
// generator states.
unsigned long long mix(unsigned long long x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool read_file(const char* name, std::string* out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool parse_number(const char* s, unsigned long long* out) {
  char* end;
  *out = strtoull(s, &end, 10);
  return *s && !*end;
}

int usage() {
  fprintf(stderr,
          "usage: quindo_fuzz_random [--start N] [--from I] [--runs N] "
          "[--seconds S] [--write DIR] [FILE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long from = 0, runs = 0, seconds = 0;
  bool runs_set = false;
  const char* write_dir = nullptr;
  int first_file = argc;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--start" && has_value) {
      if (!parse_number(argv[++i], &g_start)) return usage();
    } else if (a == "--from" && has_value) {
      if (!parse_number(argv[++i], &from)) return usage();
    } else if (a == "--runs" && has_value) {
      if (!parse_number(argv[++i], &runs)) return usage();
      runs_set = true;
    } else if (a == "--seconds" && has_value) {
      if (!parse_number(argv[++i], &seconds)) return usage();
    } else if (a == "--write" && has_value) {
      write_dir = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      first_file = i;
      break;
    }
  }
  if (!runs_set && seconds == 0) runs = 10000;
  if (!runs_set && seconds != 0) runs = ~0ull;

  signal(SIGABRT, on_abort);
#ifdef QUINDO_WITH_ASAN
  __sanitizer_set_death_callback(report_current);
#endif

  unsigned long long tried = 0;
  for (int i = first_file; i < argc; ++i) {
    std::string data;
    if (!read_file(argv[i], &data)) {
      fprintf(stderr, "quindo fuzz: cannot read %s\n", argv[i]);
      return 2;
    }
    g_file = argv[i];
    fuzz_core_one((const uint8_t*)data.data(), data.size());
    ++tried;
  }
  g_file = nullptr;

  auto began = std::chrono::steady_clock::now();
  for (unsigned long long n = 0; n < runs; ++n) {
    if (seconds && (n & 63) == 0 &&
        std::chrono::steady_clock::now() - began >= std::chrono::seconds(seconds))
      break;
    g_index = from + n;
    std::mt19937_64 rng(mix(mix(g_start) ^ g_index));
    std::string data = fuzz_core_random_input(rng);
    if (write_dir) {
      std::string name = std::string(write_dir) + "/input-" + std::to_string(g_index);
      std::ofstream out(name, std::ios::binary);
      out.write(data.data(), (std::streamsize)data.size());
      if (!out) {
        fprintf(stderr, "quindo fuzz: cannot write %s\n", name.c_str());
        return 2;
      }
    }
    fuzz_core_one((const uint8_t*)data.data(), data.size());
    ++tried;
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  printf("quindo fuzz: %llu inputs tried in %.1f s (start value %llu), no failure\n",
         tried, took, g_start);
  return 0;
}
