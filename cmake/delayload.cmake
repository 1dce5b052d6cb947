# System libraries loaded on first use instead of before the entry point:
# under Wine and on Windows each statically imported DLL costs its load and
# initialisation at every start. lld delay-loads only from short import
# libraries, and the MinGW ones are long ones, so a short library is made
# from each MinGW library's own list of exports (all of them, so any program
# of the tree links). All of these are known DLLs, which the loader takes
# from the system folder whatever the search path. advapi32 stays imported:
# the logger manager's static initialisation calls it (its file stream's
# mutex), so delaying it gains nothing. The product takes the shell path
# functions from kernelbase where the system has them (murlog/ShellPath.h);
# shlwapi is delay-loaded for the tests that call it directly.
# Sets ORVELLO_DELAYLOAD_LIBS (to link instead of the MinGW ones) and
# ORVELLO_DELAYLOAD_LINK (the linker options that delay-load them).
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
set(ORVELLO_DELAYLOAD_LIBS)
set(ORVELLO_DELAYLOAD_LINK)
foreach(dll IN LISTS ORVELLO_DELAYLOAD_DLLS)
  set(mingw_lib "/usr/${TOOLCHAIN_PREFIX}/lib/lib${dll}.a")
  set(short_lib "${_delay_dir}/lib${dll}_delay.a")
  if(NOT EXISTS "${short_lib}" OR "${mingw_lib}" IS_NEWER_THAN "${short_lib}"
     OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${short_lib}")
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
    foreach(name IN LISTS pointers)
      if(name IN_LIST functions)
        string(APPEND def "${name}\n")
      else()
        string(APPEND def "${name} DATA\n")
      endif()
    endforeach()
    file(WRITE "${_delay_dir}/${dll}.def" "${def}")
    execute_process(COMMAND "${ORVELLO_DLLTOOL}" -m ${_delay_machine} ${_delay_killat}
                            -d "${_delay_dir}/${dll}.def" -l "${short_lib}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  list(APPEND ORVELLO_DELAYLOAD_LIBS "${short_lib}")
  list(APPEND ORVELLO_DELAYLOAD_LINK "-Wl,--delayload=${dll}.dll")
endforeach()
