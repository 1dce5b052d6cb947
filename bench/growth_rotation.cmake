# Growth: the time of one size rotation against the number of backups kept.
orvello_program(bench_growth_rotation ${CMAKE_CURRENT_LIST_DIR}/bench_growth_rotation.cpp)
