#include "gate/vector-win32.h"

#include <string.h>

#include "os/os-win32.h"

char* child_vector_element(const char* arg) {
  size_t len = strlen(arg);
  // A plain byte search: under Shift_JIS no trail byte is 0x20, and neither
  // the tab nor the ideographic space (81 40) asks for quotes.
  bool quote = memchr(arg, ' ', len) != nullptr;
  char* e = (char*)os_alloc(len + (quote ? 3 : 1));
  if (!e) return nullptr;
  if (quote) {
    e[0] = '"';
    memcpy(e + 1, arg, len);
    e[len + 1] = '"';
    e[len + 2] = '\0';
  } else {
    memcpy(e, arg, len + 1);
  }
  return e;
}

char** child_vector_build(char* const* args, int count) {
  char** v = (char**)os_alloc(((size_t)count + 1) * sizeof(char*));
  if (!v) return nullptr;
  for (int i = 0; i < count; ++i) {
    v[i] = child_vector_element(args[i]);
    if (!v[i]) {
      v[i] = nullptr;
      child_vector_free(v);
      return nullptr;
    }
  }
  v[count] = nullptr;
  return v;
}

void child_vector_free(char** vector) {
  for (char** e = vector; *e; ++e) os_free(*e);
  os_free(vector);
}
