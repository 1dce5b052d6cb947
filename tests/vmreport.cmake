# The virtual-machine evidence report: brand tables, the watched verdict, and
# the real tool.
orvello_gtest(test_vmreport SOURCES test_vmreport.cpp LIBS orvello_testsupport vmreport_core DEPENDS vmreport)
