# Mailslot stream and the murloglisten tool.
orvello_gtest(test_mailslot
  SOURCES test_mailslot.cpp support/MailslotReceiver.cpp
          ${CMAKE_SOURCE_DIR}/tools/murloglisten/MailslotRecord.cpp
  LIBS orvello_testsupport murlogdecode_core
  DEPENDS murloglisten)
