# Facility patterns, configuration loading and the watcher.
orvello_program(config_probe config_probe.cpp)

orvello_gtest(test_config SOURCES test_config.cpp test_configfiles.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS config_probe Orvello orvello_standin_mscoree)
target_compile_definitions(test_config PRIVATE CONFIG_PROBE_EXE="$<TARGET_FILE:config_probe>"
  ORVELLO_EXE="$<TARGET_FILE:Orvello>" STANDIN_MSCOREE="$<TARGET_FILE:orvello_standin_mscoree>")

orvello_program(watch_probe watch_probe.cpp)

orvello_gtest(test_watcher SOURCES test_watcher.cpp LIBS orvello_testsupport murlogdecode_core
              DEPENDS watch_probe TIMEOUT 600)
target_compile_definitions(test_watcher PRIVATE WATCH_PROBE_EXE="$<TARGET_FILE:watch_probe>")
