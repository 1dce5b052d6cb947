# File stream: encoding, rotation, multi-process sharing, the decoder tool.
orvello_program(filestream_writer filestream_writer.cpp)

orvello_gtest(test_filestream SOURCES test_filestream.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS filestream_writer murlogdecode
              TIMEOUT 600)
