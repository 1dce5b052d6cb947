# Protected calls, profile and trace scopes, disabled statements and formatting.
add_executable(bench_core ${CMAKE_CURRENT_LIST_DIR}/bench_core.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(bench_core PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(bench_core PRIVATE ${ORVELLO_STATIC_LINK})
