# File stream against bare loops over the same bytes.
orvello_program(bench_filestream ${CMAKE_CURRENT_LIST_DIR}/bench_filestream.cpp)
