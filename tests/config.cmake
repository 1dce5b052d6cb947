# Facility patterns, configuration loading and the watcher.
add_executable(config_probe config_probe.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs> $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(config_probe PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(config_probe PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_config SOURCES test_config.cpp test_configfiles.cpp
              LIBS orvello_testsupport murlogdecode_core
              DEPENDS config_probe Orvello orvello_standin_mscoree)
target_compile_definitions(test_config PRIVATE CONFIG_PROBE_EXE="$<TARGET_FILE:config_probe>"
  ORVELLO_EXE="$<TARGET_FILE:Orvello>" STANDIN_MSCOREE="$<TARGET_FILE:orvello_standin_mscoree>")

add_executable(watch_probe watch_probe.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs> $<TARGET_OBJECTS:orvello_launcher_objs>)
target_link_libraries(watch_probe PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(watch_probe PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_watcher SOURCES test_watcher.cpp LIBS orvello_testsupport murlogdecode_core
              DEPENDS watch_probe TIMEOUT 600)
target_compile_definitions(test_watcher PRIVATE WATCH_PROBE_EXE="$<TARGET_FILE:watch_probe>")
