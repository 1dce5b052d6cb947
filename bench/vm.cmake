# The virtual-machine verdict: first computation and cached reads.
add_executable(bench_vm ${CMAKE_CURRENT_LIST_DIR}/bench_vm.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(bench_vm PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(bench_vm PRIVATE ${ORVELLO_STATIC_LINK})
