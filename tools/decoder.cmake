# murlogdecode: decodes encoded log files. The same sources build natively
# on Linux with tools/murlogdecode/build-native.sh.

# Everything of the tool but its entry point and the codec, for the tests too
# (the codec is part of the framework's objects, which every test links).
add_library(murlogdecode_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/FileAccess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/Follower.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/LogReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/LogRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/Printer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/RecordFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/RecordOutput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/RotationSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/TextEscape.cpp)
target_include_directories(murlogdecode_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/murlogdecode)
# JSON and the command line: the header-only libraries of tools/vmreport.cmake.
target_include_directories(murlogdecode_core SYSTEM PUBLIC "${ORVELLO_TOOL_INCLUDE}")

# wmain: the command line in UTF-16. The codec and the facility matcher are
# the framework's own, compiled in as the framework's objects hold them.
add_executable(murlogdecode
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/LogLineCodec.cpp
  ${CMAKE_SOURCE_DIR}/murlog/FacilityMatcher.cpp)
target_link_libraries(murlogdecode PRIVATE murlogdecode_core)
target_link_options(murlogdecode PRIVATE ${ORVELLO_STATIC_LINK} -municode)
