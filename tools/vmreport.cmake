# vmreport: the virtual-machine evidence report. It links the program's own
# probes and IsRunningOnVM (orvello_program), so what it shows is what the
# checker gets.
set(ORVELLO_TOOL_INCLUDE "${CMAKE_BINARY_DIR}/tool-include")
file(MAKE_DIRECTORY "${ORVELLO_TOOL_INCLUDE}")
# Header-only libraries of the tools, each from a folder that holds only it.
file(CREATE_LINK "/usr/include/nlohmann" "${ORVELLO_TOOL_INCLUDE}/nlohmann" SYMBOLIC)
file(CREATE_LINK "/usr/include/CLI" "${ORVELLO_TOOL_INCLUDE}/CLI" SYMBOLIC)

add_library(vmreport_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/VerdictEvidence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/Identification.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vmreport/ReportOutput.cpp)
target_include_directories(vmreport_core SYSTEM PUBLIC "${ORVELLO_TOOL_INCLUDE}")

orvello_program(vmreport ${CMAKE_CURRENT_LIST_DIR}/vmreport/main.cpp)
target_link_libraries(vmreport PRIVATE vmreport_core)
