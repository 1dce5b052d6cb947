# murlogcheck: checks a program folder's logging configuration with the
# framework's own configuration code (no stream is opened).
add_executable(murlogcheck
  ${CMAKE_CURRENT_LIST_DIR}/murlogcheck/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogcheck/CheckReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogcheck/Facilities.cpp
  $<TARGET_OBJECTS:murlog_objs>)
target_include_directories(murlogcheck PRIVATE ${CMAKE_CURRENT_LIST_DIR}/murlogcheck)
target_link_libraries(murlogcheck PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(murlogcheck PRIVATE ${ORVELLO_STATIC_LINK})
