# Definitions reader, symbol engine and call stacks, mini-dumps.
orvello_gtest(test_callstack SOURCES test_callstack.cpp LIBS orvello_testsupport TIMEOUT 120)
orvello_gtest(test_defs SOURCES test_defs.cpp LIBS orvello_testsupport TIMEOUT 60)

add_executable(dump_probe dump_probe.cpp support/TestSupport.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs> $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(dump_probe PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(dump_probe PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_minidump SOURCES test_minidump.cpp LIBS orvello_testsupport DEPENDS dump_probe TIMEOUT 900)
target_compile_definitions(test_minidump PRIVATE DUMP_PROBE_EXE="$<TARGET_FILE:dump_probe>")
