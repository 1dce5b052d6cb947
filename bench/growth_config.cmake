# Start to the entry point and one full reload against the size of the
# configuration (plain lines, aliases, conditions).
orvello_program(bench_growth_config ${CMAKE_CURRENT_LIST_DIR}/bench_growth_config.cpp)
add_dependencies(bench_growth_config start_probe start_empty)
