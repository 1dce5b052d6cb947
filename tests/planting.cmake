# Libraries planted where an elevated program must not take them from.
# The marker library records every load of itself (tests/standin/marker_library.cpp).
add_library(orvello_marker_library SHARED ${CMAKE_CURRENT_SOURCE_DIR}/standin/marker_library.cpp)
set_target_properties(orvello_marker_library PROPERTIES PREFIX "" OUTPUT_NAME marker_library
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/marker)
target_link_options(orvello_marker_library PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_planting SOURCES test_planting.cpp LIBS orvello_testsupport
              DEPENDS orvello_marker_library dump_probe murlogcheck config_probe TIMEOUT 600)
target_compile_definitions(test_planting PRIVATE
  MARKER_DLL="$<TARGET_FILE:orvello_marker_library>" DUMP_PROBE_EXE="$<TARGET_FILE:dump_probe>"
  MURLOGCHECK_EXE="$<TARGET_FILE:murlogcheck>" CONFIG_PROBE_EXE="$<TARGET_FILE:config_probe>")
