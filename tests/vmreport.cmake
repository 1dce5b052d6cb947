# The virtual-machine evidence report: brand tables, the watched verdict, and
# the real tool.
orvello_gtest(test_vmreport SOURCES test_vmreport.cpp LIBS orvello_testsupport vmreport_core DEPENDS vmreport)

# Orvello.exe with the report's code linked in whole: the end-to-end test runs
# the road with it and with the real one and compares their log lines.
add_executable(Orvello_withreport WIN32
  $<TARGET_OBJECTS:orvello_launcher_objs> $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  ${CMAKE_SOURCE_DIR}/launcher/Orvello.rc)
target_link_libraries(Orvello_withreport PRIVATE -Wl,--whole-archive vmreport_core -Wl,--no-whole-archive ${ORVELLO_SYSTEM_LIBS})
target_link_options(Orvello_withreport PRIVATE ${ORVELLO_STATIC_LINK} "${CMAKE_SOURCE_DIR}/launcher/Orvello.def")
set_target_properties(Orvello_withreport PROPERTIES OUTPUT_NAME Orvello
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/e2e/withreport)
