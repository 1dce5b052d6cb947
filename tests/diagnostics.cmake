# Definitions reader, symbol engine and call stacks, mini-dumps.
orvello_gtest(test_callstack SOURCES test_callstack.cpp LIBS orvello_testsupport TIMEOUT 120)
orvello_gtest(test_defs SOURCES test_defs.cpp LIBS orvello_testsupport TIMEOUT 60)

orvello_program(dump_probe dump_probe.cpp support/TestSupport.cpp)

orvello_gtest(test_minidump SOURCES test_minidump.cpp LIBS orvello_testsupport DEPENDS dump_probe TIMEOUT 900)
target_compile_definitions(test_minidump PRIVATE DUMP_PROBE_EXE="$<TARGET_FILE:dump_probe>")
