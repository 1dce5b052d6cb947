# The decoder against the size of the log: MiB/s and peak memory. Portable,
# also built natively by tools/murlogdecode/build-native.sh.
add_executable(bench_growth_decoder ${CMAKE_CURRENT_LIST_DIR}/bench_growth_decoder.cpp
               ${CMAKE_SOURCE_DIR}/tools/murlogdecode/LogLineCodec.cpp)
target_link_libraries(bench_growth_decoder PRIVATE psapi)
target_link_options(bench_growth_decoder PRIVATE ${ORVELLO_STATIC_LINK})
add_dependencies(bench_growth_decoder murlogdecode)
