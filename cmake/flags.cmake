# Compiler and linker flags, chosen by compiler: GCC or Clang (the host's, or
# MinGW-w64 for Windows, GCC or llvm-mingw) and Visual Studio's cl (or
# clang-cl, which takes cl's options). Included once, from the top
# CMakeLists.txt, before any target.
#
#   QUINDO_WARNINGS          warnings for the project's own code
#   QUINDO_SIZE_OPTIONS      what a small Windows program compiles with
#   quindo_lean(t)           no exceptions and no RTTI for target t
#   quindo_small_program(t)  lean, small, static runtime, stripped,
#                            unreferenced code dropped (quindo.exe, the
#                            helper children of the tests and benchmarks):
#                            nothing but system DLLs at run time
#   quindo_static_runtime(t) test and benchmark drivers: the C and C++
#                            runtime linked in where they run under Wine,
#                            which has no MinGW runtime DLL on its path
#
# Lean targets are marked with the target property QUINDO_LEAN; the
# directory-wide option below reads it, so every other target (GoogleTest,
# the tests, the drivers) keeps exceptions and RTTI on every compiler.

if(MSVC)
  set(QUINDO_WARNINGS /W4)
  # CMake's default flags give every target /GR /EHsc; the choice is made per
  # target below instead, so that cl never warns of one overriding the other.
  foreach(flag /GR /EHsc)
    string(REGEX REPLACE "(^| )${flag}( |$)" " " CMAKE_CXX_FLAGS " ${CMAKE_CXX_FLAGS} ")
  endforeach()
  string(STRIP "${CMAKE_CXX_FLAGS}" CMAKE_CXX_FLAGS)
  add_compile_options("$<IF:$<BOOL:$<TARGET_PROPERTY:QUINDO_LEAN>>,/GR-;/EHs-c-,/GR;/EHsc>")
  # Size before speed in the optimised configurations (their default is /O2).
  foreach(config RELEASE RELWITHDEBINFO)
    string(REPLACE "/O2" "/O1" CMAKE_CXX_FLAGS_${config} "${CMAKE_CXX_FLAGS_${config}}")
  endforeach()
  # strcpy and the like: the code measures its buffers itself, and the _s
  # forms cl recommends exist only in Microsoft's runtime.
  add_compile_definitions(_CRT_SECURE_NO_WARNINGS)
  # One section per function and per datum, for /OPT:REF to drop.
  set(QUINDO_SIZE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:/Gy;/Gw>")
else()
  set(QUINDO_WARNINGS -Wall -Wextra)
  add_compile_options("$<$<BOOL:$<TARGET_PROPERTY:QUINDO_LEAN>>:-fno-exceptions;-fno-rtti>")
  set(QUINDO_SIZE_OPTIONS -Os -ffunction-sections -fdata-sections)
endif()

if(WIN32)
  # <windows.h> defines min and max as macros unless told not to, which
  # breaks std::max; the rarely used parts of the headers are left out.
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
  if(NOT MINGW AND NOT MSVC)
    message(FATAL_ERROR "quindo: for Windows, build with MinGW-w64 (GCC or "
                        "llvm-mingw) or with Visual Studio's cl")
  endif()
endif()

function(quindo_lean target)
  set_target_properties(${target} PROPERTIES QUINDO_LEAN ON)
endfunction()

function(quindo_static_runtime target)
  # cl: CMAKE_MSVC_RUNTIME_LIBRARY (top CMakeLists.txt) already says static.
  # MinGW on Windows itself: the runtime DLLs are on PATH in the compiler's
  # shell, and an installed GoogleTest may come as DLLs only.
  if(MINGW AND CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

function(quindo_small_program target)
  quindo_lean(${target})
  target_compile_options(${target} PRIVATE ${QUINDO_WARNINGS})
  if(MSVC)
    target_compile_options(${target} PRIVATE ${QUINDO_SIZE_OPTIONS})
    # Release links with these by default, RelWithDebInfo (/DEBUG) without;
    # Debug links incrementally, which they would contradict.
    target_link_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:/OPT:REF;/OPT:ICF>")
  else()
    target_compile_options(${target} PRIVATE -Os)
    target_link_options(${target} PRIVATE -static -s -Wl,--gc-sections)
  endif()
endfunction()
