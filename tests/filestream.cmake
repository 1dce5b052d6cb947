# File stream: encoding, rotation, multi-process sharing, the decoder tool.
orvello_program(filestream_writer filestream_writer.cpp)

orvello_gtest(test_filestream SOURCES test_filestream.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS filestream_writer murlogdecode
              TIMEOUT 600)

# The file stream under failure. Its full-disk and read-only cases need the
# small file systems that smallfs.sh mounts (as root; skipped elsewhere).
orvello_gtest(test_filestream_failures SOURCES test_filestream_failures.cpp
              LIBS orvello_testsupport DEPENDS filestream_writer TIMEOUT 300)
add_test(NAME test_filestream_failures_smallfs
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/smallfs.sh ${CMAKE_BINARY_DIR}/wine-run
                 $<TARGET_FILE:test_filestream_failures> --gtest_filter=FullDisk.*:ReadOnly.*)
set_tests_properties(test_filestream_failures_smallfs PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                     ENVIRONMENT_MODIFICATION "${ORVELLO_TEST_LOCALE}")
# Names in code page 932, whose second bytes may read as a backslash.
add_test(NAME test_filestream_failures_cp932
         COMMAND test_filestream_failures --gtest_filter=Names.NonAsciiNameInCodePage932)
set_tests_properties(test_filestream_failures_cp932 PROPERTIES TIMEOUT 120
                     ENVIRONMENT_MODIFICATION "${ORVELLO_JAPANESE_LOCALE};ORVELLO_EXPECT_CP932=set:1")
