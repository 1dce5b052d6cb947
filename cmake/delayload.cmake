# System libraries loaded on first use instead of before the entry point:
# under Wine and on Windows each statically imported DLL costs its load and
# initialisation at every start. lld delay-loads only from short import
# libraries, and the MinGW ones are long ones, so a short library is made
# from each MinGW library's own list of exports (all of them, so any program
# of the tree links). All of these are known DLLs, which the loader takes
# from the system folder whatever the search path. The product takes the
# shell path functions from kernelbase where the system has them
# (murlog/ShellPath.h); shlwapi is delay-loaded for the tests that call it
# directly. The product imports nothing from advapi32 (see ORVELLO_NTDLL_LIB
# below); the tests still import it.
# Sets ORVELLO_DELAYLOAD_LIBS (to link instead of the MinGW ones),
# ORVELLO_DELAYLOAD_LINK (the linker options that delay-load them) and
# ORVELLO_NTDLL_LIB.
set(ORVELLO_DELAYLOAD_DLLS ole32 oleaut32 psapi shlwapi user32)
find_program(ORVELLO_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(ORVELLO_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(ORVELLO_ARCH STREQUAL "i686")
  set(_delay_machine i386)
  set(_delay_killat -k)
  set(_delay_prefix "__imp__")
else()
  set(_delay_machine i386:x86-64)
  set(_delay_killat)
  set(_delay_prefix "__imp_")
endif()
set(_delay_dir "${CMAKE_BINARY_DIR}/delayload")
file(MAKE_DIRECTORY "${_delay_dir}")

# Makes a short import library of `dll` from the MinGW library's own list of
# exports, all of them or only the names given after `short_lib`.
function(orvello_short_import_library dll short_lib)
  set(only ${ARGN})
  set(mingw_lib "/usr/${TOOLCHAIN_PREFIX}/lib/lib${dll}.a")
  get_filename_component(def_file "${short_lib}" NAME_WE)
  set(def_file "${_delay_dir}/${def_file}.def")
  if(EXISTS "${short_lib}" AND NOT "${mingw_lib}" IS_NEWER_THAN "${short_lib}"
     AND NOT "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" IS_NEWER_THAN "${short_lib}")
    return()
  endif()
  execute_process(COMMAND "${ORVELLO_NM}" "${mingw_lib}" OUTPUT_VARIABLE symbols
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # An export with an import thunk (T) is a function; one with only its
  # import pointer (I) is data.
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(functions)
  set(pointers)
  foreach(line IN LISTS lines)
    if(line MATCHES " T ([^ ]+)$")
      list(APPEND functions "${CMAKE_MATCH_1}")
    elseif(line MATCHES " I ${_delay_prefix}([^ ]+)$")
      list(APPEND pointers "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(ORVELLO_ARCH STREQUAL "i686")
    list(TRANSFORM functions REPLACE "^_" "")
  endif()
  list(REMOVE_DUPLICATES pointers)
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  set(found)
  foreach(name IN LISTS pointers)
    string(REGEX REPLACE "@[0-9]+$" "" plain "${name}")
    if(only AND NOT plain IN_LIST only)
      continue()
    endif()
    list(APPEND found "${plain}")
    if(name IN_LIST functions)
      string(APPEND def "${name}\n")
    else()
      string(APPEND def "${name} DATA\n")
    endif()
  endforeach()
  foreach(name IN LISTS only)
    if(NOT name IN_LIST found)
      message(FATAL_ERROR "${mingw_lib} does not export ${name}")
    endif()
  endforeach()
  file(WRITE "${def_file}" "${def}")
  execute_process(COMMAND "${ORVELLO_DLLTOOL}" -m ${_delay_machine} ${_delay_killat}
                          -d "${def_file}" -l "${short_lib}"
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(ORVELLO_DELAYLOAD_LIBS)
set(ORVELLO_DELAYLOAD_LINK)
foreach(dll IN LISTS ORVELLO_DELAYLOAD_DLLS)
  set(short_lib "${_delay_dir}/lib${dll}_delay.a")
  orvello_short_import_library(${dll} "${short_lib}")
  list(APPEND ORVELLO_DELAYLOAD_LIBS "${short_lib}")
  list(APPEND ORVELLO_DELAYLOAD_LINK "-Wl,--delayload=${dll}.dll")
endforeach()

# The security descriptor of the file stream's machine-wide mutex is built by
# ntdll's own routines (murlog/LogStream.cpp), which advapi32's only wrap:
# ntdll is in every process, so the start loads no library for it. Only these
# names are in the library, so that ntdll's copies of C runtime functions
# (_snprintf among them) never stand in for msvcrt's.
set(ORVELLO_NTDLL_LIB "${_delay_dir}/libntdll_security.a")
orvello_short_import_library(ntdll "${ORVELLO_NTDLL_LIB}"
  RtlInitializeSid RtlSubAuthoritySid RtlCreateAcl RtlAddAccessAllowedAce
  RtlCreateSecurityDescriptor RtlSetDaclSecurityDescriptor RtlNtStatusToDosError)
