# Comparisons with the outside: a common logging library's file sink, the
# mailslot stream's bare protocol, process start against an empty program.
orvello_program(bench_suite ${CMAKE_CURRENT_LIST_DIR}/bench_suite.cpp)

# The library is used header-only (Debian's libspdlog-dev with libfmt-dev),
# from a folder that holds only links to its two header folders, so the cross
# compiler never sees the host's /usr/include.
set(ORVELLO_SPDLOG_ROOT "/usr/include/spdlog" CACHE PATH "Host spdlog header folder")
set(ORVELLO_FMT_ROOT "/usr/include/fmt" CACHE PATH "Host fmt header folder")
if(EXISTS "${ORVELLO_SPDLOG_ROOT}/spdlog.h" AND EXISTS "${ORVELLO_FMT_ROOT}/format.h")
  set(ORVELLO_SPDLOG_INCLUDE "${CMAKE_BINARY_DIR}/spdlog-include")
  file(MAKE_DIRECTORY "${ORVELLO_SPDLOG_INCLUDE}")
  file(CREATE_LINK "${ORVELLO_SPDLOG_ROOT}" "${ORVELLO_SPDLOG_INCLUDE}/spdlog" SYMBOLIC)
  file(CREATE_LINK "${ORVELLO_FMT_ROOT}" "${ORVELLO_SPDLOG_INCLUDE}/fmt" SYMBOLIC)
  target_include_directories(bench_suite SYSTEM PRIVATE "${ORVELLO_SPDLOG_INCLUDE}")
  target_compile_definitions(bench_suite PRIVATE ORVELLO_BENCH_SPDLOG SPDLOG_HEADER_ONLY FMT_HEADER_ONLY)
endif()

# Entry-point probes of the start-up figure: with every module, and without.
orvello_program(start_probe ${CMAKE_CURRENT_LIST_DIR}/start_probe.cpp)
add_executable(start_empty ${CMAKE_CURRENT_LIST_DIR}/start_probe.cpp)
target_link_options(start_empty PRIVATE ${ORVELLO_STATIC_LINK})
add_dependencies(bench_suite start_probe start_empty)
