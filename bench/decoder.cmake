# The decoder tool: speed and peak memory over logs of several sizes.
orvello_program(bench_decoder ${CMAKE_CURRENT_LIST_DIR}/bench_decoder.cpp)
add_dependencies(bench_decoder murlogdecode)
# Its rate with and without filters beside a plain copy of the file; portable,
# also built natively by tools/murlogdecode/build-native.sh.
add_executable(bench_decoder_rate ${CMAKE_CURRENT_LIST_DIR}/bench_decoder_rate.cpp
               ${CMAKE_SOURCE_DIR}/tools/murlogdecode/LogLineCodec.cpp)
target_link_options(bench_decoder_rate PRIVATE ${ORVELLO_STATIC_LINK})
add_dependencies(bench_decoder_rate murlogdecode)
