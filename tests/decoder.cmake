# The decoder tool (tools/murlogdecode) and its parts.
orvello_gtest(test_decoder SOURCES test_decoder.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS murlogdecode)
set_tests_properties(test_decoder PROPERTIES ENVIRONMENT ORVELLO_EXPECT_ACP=1252)

# File names again under code page 932: Wine takes its ANSI code page from
# the Linux locale when a process starts (see tests/e2e.cmake).
add_test(NAME test_decoder_japanese
         COMMAND env LC_ALL=ja_JP.UTF-8 ORVELLO_EXPECT_ACP=932
                 ORVELLO_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-ja
                 ${CMAKE_BINARY_DIR}/wine-run $<TARGET_FILE:test_decoder>
                 --gtest_filter=DecoderCodePage.*:*DecoderNames.*:DecoderLongPaths.*:DecoderTool.ExitCodesAndMessages)
set_tests_properties(test_decoder_japanese PROPERTIES TIMEOUT 300)
