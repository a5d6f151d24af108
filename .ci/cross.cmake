# Toolchain for .ci/cross: Debian's cross compiler for VESTREL_TRIPLET, the
# libraries from the sysroot VESTREL_SYSROOT, and the binaries run under
# VESTREL_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VESTREL_TRIPLET}")
set(CMAKE_C_COMPILER ${VESTREL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESTREL_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESTREL_TRIPLET})

set(CMAKE_FIND_ROOT_PATH ${VESTREL_SYSROOT} /usr/${VESTREL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' own dependencies are found at link time, and the built
# programs find the libraries at run time, in the sysroot.
set(sysroot_libs ${VESTREL_SYSROOT}/usr/lib/${VESTREL_TRIPLET} ${VESTREL_SYSROOT}/lib/${VESTREL_TRIPLET})
string(REPLACE ";" ":" sysroot_path "${sysroot_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_path}")
set(CMAKE_BUILD_RPATH ${sysroot_libs})

# The C library and the loader come with the cross compiler.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESTREL_QEMU} -L /usr/${VESTREL_TRIPLET})

# Checks that CMake compiles on the side see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESTREL_TRIPLET VESTREL_SYSROOT VESTREL_QEMU)
