/*
 * Splits a block of consecutive NUL-terminated strings, ended by an empty one, into pointers that
 * stay valid only while it lives.
 */
#include "text/environment-win32.h"

#include <string.h>

#include "os/os-win32.h"
#include "text/code-page-win32.h"

bool environment_from_block(char* block, Environment* env) {
  env->block = block;
  size_t count = 0;
  for (const char* e = block; *e; e += strlen(e) + 1) ++count;
  // The extra slot holds the closing null: two entries need three pointers.
  env->entries = (char**)os_alloc((count + 1) * sizeof(char*));
  if (!env->entries) {
    // The block is already owned here, so failure frees it too.
    os_free(block);
    env->block = nullptr;
    return false;
  }
  size_t i = 0;
  for (char* e = block; *e; e += strlen(e) + 1) env->entries[i++] = e;
  env->entries[i] = nullptr;
  return true;
}

void environment_free(Environment* env) {
  os_free(env->entries);
  os_free(env->block);
  env->entries = nullptr;
  env->block = nullptr;
}

const char* environment_get(const Environment& env, const char* name) {
  size_t n = strlen(name);
  if (n == 0 || !env.entries) return nullptr;
  for (char** e = env.entries; *e; ++e) {
    size_t i = 0;
    while (i < n && (*e)[i] != '\0' && ascii_upper((*e)[i]) == ascii_upper(name[i]))
      ++i;
    // Requiring '=' at n keeps "PATH" from matching "PATHEXT=x".
    if (i == n && (*e)[n] == '=') return *e + n + 1;
  }
  return nullptr;
}
