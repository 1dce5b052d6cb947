# Cross toolchain: the product build (PE32, i686). clang uses the DWARF-2
# exception model here, as GCC's runtime does.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOOLCHAIN_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/clang-mingw.cmake)
