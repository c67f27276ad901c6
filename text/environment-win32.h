// The environment block of quindo.exe, copied once at start-up, and the
// look-up of a variable in it by Windows' rule: names compared without
// regard to ASCII case.
#ifndef QUINDO_TEXT_ENVIRONMENT_WIN32_H_
#define QUINDO_TEXT_ENVIRONMENT_WIN32_H_

/// The environment as it was at start-up: an array of name=value strings
/// in the order of the environment block, closed by null.
struct Environment {
  char* block;    ///< the block they point into (owned)
  char** entries;
};

/// Takes ownership of `block`. Returns false when no memory can be had.
bool environment_from_block(char* block, Environment* env);
void environment_free(Environment* env);

/// Value of the first entry whose name equals `name`, ASCII letters compared
/// without regard to case, followed by '='. Null when absent or name is empty.
const char* environment_get(const Environment& env, const char* name);

#endif  // QUINDO_TEXT_ENVIRONMENT_WIN32_H_
