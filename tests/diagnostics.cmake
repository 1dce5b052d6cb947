# Definitions reader, symbol engine and call stacks, mini-dumps.
orvello_gtest(test_callstack SOURCES test_callstack.cpp LIBS orvello_testsupport TIMEOUT 120)
orvello_gtest(test_defs SOURCES test_defs.cpp LIBS orvello_testsupport TIMEOUT 60)
