# Mailslot stream and the murloglisten tool.
orvello_gtest(test_mailslot
  SOURCES test_mailslot.cpp support/MailslotReceiver.cpp
  LIBS orvello_testsupport murloglisten_core murlogdecode_core
  DEPENDS murloglisten)
