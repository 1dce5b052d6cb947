# The configuration checker, run as a child on fixture folders.
add_library(checker_layout_plugin SHARED checker_layout_plugin.cpp)
set_target_properties(checker_layout_plugin PROPERTIES PREFIX "")
target_link_options(checker_layout_plugin PRIVATE ${ORVELLO_STATIC_LINK})

orvello_gtest(test_checker SOURCES test_checker.cpp LIBS orvello_testsupport
              DEPENDS murlogcheck checker_layout_plugin)
target_compile_definitions(test_checker PRIVATE
  MURLOGCHECK_EXE="$<TARGET_FILE:murlogcheck>"
  CHECKER_PLUGIN_DLL="$<TARGET_FILE:checker_layout_plugin>")
