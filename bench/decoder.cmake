# The decoder tool: speed and peak memory over logs of several sizes.
orvello_program(bench_decoder ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp)
add_dependencies(bench_decoder murlogdecode)
