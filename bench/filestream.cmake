# File stream against bare loops over the same bytes.
add_executable(bench_filestream ${CMAKE_CURRENT_LIST_DIR}/bench_filestream.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(bench_filestream PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(bench_filestream PRIVATE ${ORVELLO_STATIC_LINK})
