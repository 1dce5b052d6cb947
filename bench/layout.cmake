# Line layout and the console stream.
orvello_program(bench_layout ${CMAKE_CURRENT_LIST_DIR}/bench_layout.cpp)
