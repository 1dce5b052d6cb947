# File stream: encoding, rotation, multi-process sharing, the decoder tool.
add_executable(filestream_writer filestream_writer.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(filestream_writer PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(filestream_writer PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_filestream SOURCES test_filestream.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS filestream_writer murlogdecode
              TIMEOUT 600)
