# Virtual-machine detection: probes, verdict, WMI utility, path helpers.

# Any valid library serves as the VirtualBox hook library beside a test program.
add_library(vm_fake_hook SHARED vm_fake_hook.cpp)
set_target_properties(vm_fake_hook PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
target_link_options(vm_fake_hook PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_wmiutil SOURCES test_wmiutil.cpp LIBS orvello_testsupport)
orvello_gtest(test_vmprobes SOURCES test_vmprobes.cpp LIBS orvello_testsupport DEPENDS vm_fake_hook)
orvello_gtest(test_paths SOURCES test_paths.cpp LIBS orvello_testsupport)
