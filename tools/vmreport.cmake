# vmreport: the virtual-machine evidence report. It links the program's own
# probes and IsRunningOnVM (orvello_program), so what it shows is what the
# checker gets.

add_library(vmreport_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/VerdictEvidence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/Identification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/ReportOutput.cpp)
target_include_directories(vmreport_core SYSTEM PUBLIC "${ORVELLO_TOOL_INCLUDE}")

orvello_program(vmreport ${CMAKE_CURRENT_LIST_DIR}/vmreport/main.cpp)
target_link_libraries(vmreport PRIVATE vmreport_core)
