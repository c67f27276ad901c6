# quindo_one_read_only_segment(t): program t (quindo, on Linux) gets one
# read-only segment before its code, holding the ELF headers, the dynamic
# symbols, the read-only data and the unwind tables, as lld and GNU ld's
# --rosegment (binutils 2.42) lay a program out. Older GNU ld (2.40 on
# Debian 12) puts the read-only data in a second read-only segment after the
# code. One segment fewer is one mapping and one page fault fewer a run, 0.6 %
# of an --exec run here; nothing becomes executable that was not.
#
# Where the linker has no --rosegment, its own default script (ld --verbose)
# is taken and the read-only data moved in it, at configure time; a script
# not of the shape expected leaves the program with the default layout.

function(quindo_one_read_only_segment target)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,separate-code,--rosegment" QUINDO_LD_ROSEGMENT)
  if(QUINDO_LD_ROSEGMENT)
    target_link_options(${target} PRIVATE "LINKER:-z,separate-code,--rosegment")
    return()
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/rosegment)
  set(script ${dir}/${target}.ld)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.cc "int main() { return 0; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${dir}/probe.cc -o ${dir}/probe -Wl,--verbose
    OUTPUT_VARIABLE verbose ERROR_QUIET RESULT_VARIABLE failed)
  set(bar "==================================================")
  string(FIND "${verbose}" "${bar}" first)
  string(FIND "${verbose}" "${bar}" last REVERSE)
  if(failed OR first LESS 0 OR last LESS_EQUAL first)
    message(STATUS "quindo: the linker gave no default script; ${target} keeps its layout")
    return()
  endif()
  string(LENGTH "${bar}" bar_length)
  math(EXPR from "${first} + ${bar_length}")
  math(EXPR length "${last} - ${from}")
  string(SUBSTRING "${verbose}" ${from} ${length} default)

  # The read-only data: from .rodata to the data segment's comment, which
  # follows it in GNU ld's scripts for ELF; moved to just before the page
  # alignment that starts the code (.init).
  set(ro_start "\n  .rodata         :")
  set(ro_end "\n  /* Adjust the address for the data segment.")
  set(code_start "\n  . = ALIGN(CONSTANT (MAXPAGESIZE));\n  .init           :")
  string(FIND "${default}" "${ro_start}" a)
  string(FIND "${default}" "${ro_end}" b)
  string(FIND "${default}" "${code_start}" c)
  if(a LESS 0 OR b LESS_EQUAL a OR c LESS 0 OR c GREATER a)
    message(STATUS "quindo: the linker's default script is not of the shape expected; "
                   "${target} keeps its layout")
    return()
  endif()
  math(EXPR ro_length "${b} - ${a}")
  string(SUBSTRING "${default}" ${a} ${ro_length} ro)
  string(SUBSTRING "${default}" 0 ${c} before_code)
  math(EXPR code_length "${a} - ${c}")
  string(SUBSTRING "${default}" ${c} ${code_length} code)
  string(SUBSTRING "${default}" ${b} -1 after)
  file(WRITE ${script}
       "/* ld --verbose's default script, with the read-only data moved before\n"
       "   the code (cmake/rosegment.cmake). */\n"
       "${before_code}${ro}${code}${after}")
  target_link_options(${target} PRIVATE "LINKER:-T,${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
