# The virtual-machine verdict: first computation and cached reads.
orvello_program(bench_vm ${CMAKE_CURRENT_LIST_DIR}/bench_vm.cpp)
