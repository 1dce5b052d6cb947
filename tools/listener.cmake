# murloglisten: receives the records of mailslot streams and prints them.
add_executable(murloglisten
  ${CMAKE_CURRENT_LIST_DIR}/murloglisten/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murloglisten/MailslotRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/TextEscape.cpp)
target_link_options(murloglisten PRIVATE ${ORVELLO_STATIC_LINK})
