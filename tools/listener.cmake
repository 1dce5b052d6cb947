# murloglisten: receives the records of mailslot streams, prints them and
# forwards them to syslog.

# Everything but the entry point, for the tests too.
add_library(murloglisten_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/murloglisten/MailslotRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murloglisten/SyslogMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murloglisten/SyslogForwarder.cpp)
target_include_directories(murloglisten_core SYSTEM PUBLIC "${ORVELLO_TOOL_INCLUDE}")
target_link_libraries(murloglisten_core PUBLIC murlogdecode_core ws2_32)

add_executable(murloglisten ${CMAKE_CURRENT_LIST_DIR}/murloglisten/main.cpp)
target_link_libraries(murloglisten PRIVATE murloglisten_core)
target_link_options(murloglisten PRIVATE ${ORVELLO_STATIC_LINK})
