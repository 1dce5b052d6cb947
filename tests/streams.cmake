# Stream base, console, debugger and break streams; line layout; system helpers.

# A minimal debugger that reports a debuggee's output and break-points.
add_executable(dbgwatch support/dbgwatch.cpp)
target_link_options(dbgwatch PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_streams SOURCES test_streams.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS dbgwatch
              TIMEOUT 180)
orvello_gtest(test_sysutil SOURCES test_sysutil.cpp LIBS orvello_testsupport TIMEOUT 60)
orvello_gtest(test_layout SOURCES test_layout.cpp LIBS orvello_testsupport TIMEOUT 300)
