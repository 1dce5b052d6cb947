# Growth: file stream records/s against writers (threads, processes), plain
# and through size rotations, beside the bare lock protocol.
orvello_program(bench_growth_filestream ${CMAKE_CURRENT_LIST_DIR}/bench_growth_filestream.cpp)
