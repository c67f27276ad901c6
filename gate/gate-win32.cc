#include "gate/gate-win32.h"

#include "gate/messages-win32.h"
#include "gate/vector-win32.h"
#include "launch/launch-win32.h"
#include "os/os-win32.h"

int gate_run(const Args& args, const Environment& env, const CodePage& cp) {
  const char* program_path = args.argv[0];
  if (args.argc < 4) {
    msg_usage(program_path);
    return kExitFailure;
  }
  // The whole vector first, then the count: no memory is reported before a
  // bad count.
  char** vector = child_vector_build(args.argv + 3, args.argc - 3);
  if (!vector) {
    msg_runtime_error(program_path, kReasonNoMemory);
    return kExitFailure;
  }
  int32_t count = parse_count(args.argv[2]);
  if (count <= 0) {
    msg_bad_count(program_path, count);
    child_vector_free(vector);
    return kExitFailure;
  }

  const char* name = args.argv[1];
  int status = kExitOk;
  OsHandle sem;
  uint32_t error;
  if (!os_semaphore_open(name, count, &sem, &error)) {
    char* text = os_error_text(error);
    msg_system_error(program_path, text, error);
    if (text) os_free_error_text(text);
    child_vector_free(vector);
    return kExitFailure;
  }

  // Before the slot is taken, so that Ctrl+C can never leave it held.
  os_ignore_console_interrupts();
  if (!os_semaphore_try_take(sem)) {
    msg_gate_full(name, count);
  } else {
    LaunchEnv le = {&env, &cp};
    // The lookup uses the command as given; the vector's quoted form stays
    // the first word of the child's command line and the message's prefix.
    LaunchResult r = launch(args.argv[3], vector, le);
    if (r.cause != kLaunchStarted) {
      msg_runtime_error(vector[0], msg_launch_reason(r));
      status = kExitFailure;
    }
    os_semaphore_give(sem);
  }
  os_close(sem);
  child_vector_free(vector);
  return status;
}

int quindo_main() {
  char program_path[256];
  os_module_path(program_path);
  CodePage cp;
  cp.id = os_ansi_code_page(cp.lead);

  // The environment and the arguments are copied once, here; without memory
  // for them nothing can be done.
  Environment env;
  Args args;
  char* block = os_environment_block();
  if (!block || !environment_from_block(block, &env)) {
    msg_runtime_error(program_path, kReasonNoMemory);
    return kExitFailure;
  }
  if (!split_command_line(os_command_line(), program_path, cp, &args)) {
    environment_free(&env);
    msg_runtime_error(program_path, kReasonNoMemory);
    return kExitFailure;
  }
  int status = gate_run(args, env, cp);
  args_free(&args);
  environment_free(&env);
  return status;
}
