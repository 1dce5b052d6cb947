# Line layout and the console stream.
add_executable(bench_layout ${CMAKE_CURRENT_LIST_DIR}/bench_layout.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(bench_layout PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(bench_layout PRIVATE ${ORVELLO_STATIC_LINK})
