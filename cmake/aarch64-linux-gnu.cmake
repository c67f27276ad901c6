# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), its C library and headers in /usr/aarch64-linux-gnu.
# The etcd helper's libraries (libevent, jansson, OpenSSL) come from a
# private sysroot, build/arm64-sysroot, into which scripts/setup unpacks
# their arm64 packages without installing them; its lib/ is the cross C
# library, so that it is also the root of the target's libraries for
# qemu-user, which runs the build's programs (the tests, GoogleTest's
# discovery).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUINDO_SYSROOT /usr/aarch64-linux-gnu)
set(QUINDO_CROSS_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot
    CACHE PATH "The arm64 packages of the etcd helper's libraries, unpacked (scripts/setup)")
# The same libraries' packages and the C library's, each unpacked whole with
# its control files: the arm64 quindo-etcd package's dependencies are read
# off their symbols files.
set(QUINDO_CROSS_PACKAGES ${CMAKE_CURRENT_LIST_DIR}/../build/arm64-debs
    CACHE PATH "The arm64 library packages, each unpacked with its control files (scripts/setup)")
set(quindo_multiarch aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)

set(CMAKE_FIND_ROOT_PATH ${QUINDO_SYSROOT} ${QUINDO_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files only, never the host's, and puts
# the sysroot before the paths it gives.
get_filename_component(QUINDO_CROSS_SYSROOT ${QUINDO_CROSS_SYSROOT} REALPATH)
set(ENV{PKG_CONFIG_LIBDIR}
    ${QUINDO_CROSS_SYSROOT}/usr/lib/${quindo_multiarch}/pkgconfig:${QUINDO_CROSS_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUINDO_CROSS_SYSROOT})
if(EXISTS ${QUINDO_CROSS_SYSROOT}/usr/lib/${quindo_multiarch})
  # The compiler searches the sysroot's headers after its own (the
  # architecture's first: OpenSSL's configuration, libevent's), and the
  # linker its libraries, also for the libraries those libraries need.
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
        ${QUINDO_CROSS_SYSROOT}/usr/include/${quindo_multiarch} ${QUINDO_CROSS_SYSROOT}/usr/include)
  endforeach()
  set(quindo_libdir ${QUINDO_CROSS_SYSROOT}/usr/lib/${quindo_multiarch})
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${quindo_libdir} -Wl,-rpath-link,${quindo_libdir}")
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QUINDO_CROSS_SYSROOT})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QUINDO_SYSROOT})
endif()
