# Protected calls, the exception tracer and the profiler.
orvello_gtest(test_trycatch SOURCES test_trycatch.cpp LIBS orvello_testsupport TIMEOUT 120)
orvello_gtest(test_profiler SOURCES test_profiler.cpp LIBS orvello_testsupport TIMEOUT 120)
