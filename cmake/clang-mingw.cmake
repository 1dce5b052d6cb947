# Shared part of the two cross toolchains: clang and lld against the MinGW-w64
# headers and GCC 12's posix runtime (libstdc++, libgcc, winpthreads), with
# CodeView debug information in a PDB beside each program.
#
# clang does not find Debian's runtime folder "12-posix" and would then search
# the host's /usr/include, so it is given a sysroot of two links per target.
# Set TOOLCHAIN_PREFIX before including this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_ASM_COMPILER_TARGET ${TOOLCHAIN_PREFIX})

# The runtime's folder as the posix GCC cross compiler knows it.
execute_process(COMMAND ${TOOLCHAIN_PREFIX}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE ORVELLO_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(ORVELLO_GCC_RUNTIME "${ORVELLO_LIBGCC}" DIRECTORY)
set(CMAKE_SYSROOT "${CMAKE_BINARY_DIR}/clang-sysroot")
file(MAKE_DIRECTORY "${CMAKE_SYSROOT}/lib/gcc/${TOOLCHAIN_PREFIX}")
file(CREATE_LINK "${ORVELLO_GCC_RUNTIME}" "${CMAKE_SYSROOT}/lib/gcc/${TOOLCHAIN_PREFIX}/12" SYMBOLIC)
file(CREATE_LINK "/usr/${TOOLCHAIN_PREFIX}" "${CMAKE_SYSROOT}/${TOOLCHAIN_PREFIX}" SYMBOLIC)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# lld; the PDB takes the image's name beside it (an empty --pdb= names it so)
# and the image records only the PDB's file name, so the PDB may travel.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")
