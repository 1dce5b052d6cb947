# Protected calls, profile and trace scopes, disabled statements and formatting.
orvello_program(bench_core ${CMAKE_CURRENT_LIST_DIR}/bench_core.cpp)
