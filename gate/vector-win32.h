// The child argument vector: the command and its arguments, each an owned
// string, closed by a null end marker. An element that holds a blank (0x20)
// carries a double quote at each end, since the launch joins the elements
// with single blanks and quotes nothing itself.
#ifndef QUINDO_GATE_VECTOR_WIN32_H_
#define QUINDO_GATE_VECTOR_WIN32_H_

/// Builds the vector from args[0..count-1]. Returns null, keeping nothing,
/// when memory for the block or for one element cannot be had.
char** child_vector_build(char* const* args, int count);

/// One element: `arg` unchanged, or wrapped in double quotes when it holds a
/// blank. Null when no memory can be had.
char* child_vector_element(const char* arg);

/// Frees every element, from the first to the end marker, then the block.
void child_vector_free(char** vector);

#endif  // QUINDO_GATE_VECTOR_WIN32_H_
