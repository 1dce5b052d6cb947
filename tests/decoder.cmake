# The decoder tool (tools/murlogdecode) and its parts.
orvello_gtest(test_decoder SOURCES test_decoder.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS murlogdecode)
set_tests_properties(test_decoder PROPERTIES ENVIRONMENT ORVELLO_EXPECT_ACP=1252)

# File names again under code page 932: Wine takes its ANSI code page from
# the Linux locale when a process starts (see tests/CMakeLists.txt).
add_test(NAME test_decoder_japanese
         COMMAND test_decoder
                 --gtest_filter=DecoderCodePage.*:*DecoderNames.*:DecoderLongPaths.*:DecoderTool.ExitCodesAndMessages)
set_tests_properties(test_decoder_japanese PROPERTIES TIMEOUT 300
                     ENVIRONMENT_MODIFICATION "${ORVELLO_JAPANESE_LOCALE};ORVELLO_EXPECT_ACP=set:932")
