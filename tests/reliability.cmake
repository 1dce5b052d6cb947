# Reliability: many writers through rotations, an abandoned file mutex,
# hostile inputs with fixed seeds, faults on many threads with dumps.
orvello_program(stress_writer stress_writer.cpp)

orvello_gtest(test_reliability_files SOURCES test_reliability_files.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS stress_writer TIMEOUT 600)

orvello_gtest(test_reliability_fuzz SOURCES test_reliability_fuzz.cpp
              LIBS orvello_testsupport murloglisten_core murlogdecode_core TIMEOUT 300)

orvello_gtest(test_reliability_config SOURCES test_reliability_config.cpp
              LIBS orvello_testsupport murlogdecode_core DEPENDS config_probe TIMEOUT 600)
target_compile_definitions(test_reliability_config PRIVATE CONFIG_PROBE_EXE="$<TARGET_FILE:config_probe>")

orvello_program(fault_worker fault_worker.cpp)

orvello_gtest(test_reliability_dumps SOURCES test_reliability_dumps.cpp
              LIBS orvello_testsupport murlogdecode_core DEPENDS fault_worker TIMEOUT 400)
