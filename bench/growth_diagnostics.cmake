# Mini-dump and call-stack costs against the number of threads in the process.
orvello_program(bench_growth_diagnostics ${CMAKE_CURRENT_LIST_DIR}/bench_growth_diagnostics.cpp)
