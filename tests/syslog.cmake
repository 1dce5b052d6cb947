# murloglisten's forwarding to syslog; the receiver is the host's rsyslogd
# (the cases that need it are skipped where it is not installed).
orvello_gtest(test_syslog
  SOURCES test_syslog.cpp support/MailslotReceiver.cpp
  LIBS orvello_testsupport murloglisten_core murlogdecode_core
  DEPENDS murloglisten)
