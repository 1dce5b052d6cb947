# Stream base, console, debugger and break streams; line layout; system helpers.
orvello_gtest(test_streams SOURCES test_streams.cpp LIBS orvello_testsupport TIMEOUT 120)
orvello_gtest(test_sysutil SOURCES test_sysutil.cpp LIBS orvello_testsupport TIMEOUT 60)
orvello_gtest(test_layout SOURCES test_layout.cpp LIBS orvello_testsupport TIMEOUT 60)
