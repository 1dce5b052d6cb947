# End-to-end tests of Orvello.exe: the real launcher started as a child, a
# stand-in runtime library in the test prefix's system folder (loaded by
# children started with WINEDLLOVERRIDES=mscoree=n), its message boxes read
# and answered.

# The stand-in mscoree.dll, with and without the binding function; both carry
# the real library's name, so each lives in a folder of its own.
function(orvello_standin_mscoree target folder)
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/standin/mscoree_standin.cpp)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME mscoree
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standin/${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/standin/${folder})
  target_link_libraries(${target} PRIVATE uuid)
  target_link_options(${target} PRIVATE ${ORVELLO_STATIC_LINK} -Wl,--kill-at)
  target_compile_definitions(${target} PRIVATE ${ARGN})
endfunction()
orvello_standin_mscoree(orvello_standin_mscoree full)
orvello_standin_mscoree(orvello_standin_mscoree_nobind nobind ORVELLO_STANDIN_NO_BIND)
orvello_standin_mscoree(orvello_standin_mscoree_refuse refuse ORVELLO_STANDIN_REFUSE_LOAD)

# Orvello_seams.exe: the launcher whose COM calls can be failed from the
# environment (ORVELLO_SEAM_COINITIALIZEEX, ORVELLO_SEAM_COINITIALIZESECURITY).
add_executable(Orvello_seams WIN32
  ${CMAKE_SOURCE_DIR}/launcher/Orvello.cpp
  $<TARGET_OBJECTS:murlog_objs> $<TARGET_OBJECTS:sysutil_objs>
  ${CMAKE_SOURCE_DIR}/launcher/Orvello.rc)
target_compile_definitions(Orvello_seams PRIVATE ORVELLO_TEST_SEAMS)
target_link_libraries(Orvello_seams PRIVATE ${ORVELLO_SYSTEM_LIBS})
target_link_options(Orvello_seams PRIVATE ${ORVELLO_STATIC_LINK} "${CMAKE_SOURCE_DIR}/launcher/Orvello.def")
set_target_properties(Orvello_seams PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/e2e)
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/Orvello.rc TARGET_DIRECTORY Orvello_seams PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/launcher/Orvello.ico;${CMAKE_SOURCE_DIR}/launcher/Orvello.manifest;${CMAKE_SOURCE_DIR}/launcher/resource.h")

# The child runner that reads and answers message boxes.
add_library(orvello_e2e_runner STATIC ${CMAKE_CURRENT_SOURCE_DIR}/e2e/BoxRunner.cpp)
target_link_libraries(orvello_e2e_runner PUBLIC user32 gdi32)
add_executable(boxrun ${CMAKE_CURRENT_SOURCE_DIR}/e2e/boxrun.cpp)
target_link_libraries(boxrun PRIVATE orvello_e2e_runner)
target_link_options(boxrun PRIVATE ${ORVELLO_STATIC_LINK})
set_target_properties(boxrun PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/e2e)

# The end-to-end program finds the programs it installs relative to itself.
function(orvello_e2e_relative variable file)
  file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${file})
  set(${variable} "${relative}" PARENT_SCOPE)
endfunction()
orvello_e2e_relative(launcher_path ${CMAKE_BINARY_DIR}/launcher/Orvello.exe)
orvello_e2e_relative(seam_path ${CMAKE_CURRENT_BINARY_DIR}/e2e/Orvello_seams.exe)
orvello_e2e_relative(report_launcher_path ${CMAKE_CURRENT_BINARY_DIR}/e2e/withreport/Orvello.exe)

orvello_gtest(test_e2e SOURCES e2e/test_e2e.cpp LIBS orvello_testsupport orvello_e2e_runner
  DEPENDS Orvello Orvello_seams Orvello_withreport orvello_standin_mscoree orvello_standin_mscoree_nobind
          orvello_standin_mscoree_refuse orvello_marker_library
  TIMEOUT 600)
target_compile_definitions(test_e2e PRIVATE
  ORVELLO_E2E_LAUNCHER="${launcher_path}" ORVELLO_E2E_SEAM_LAUNCHER="${seam_path}"
  ORVELLO_E2E_REPORT_LAUNCHER="${report_launcher_path}"
  ORVELLO_E2E_STANDIN="standin/full/mscoree.dll" ORVELLO_E2E_STANDIN_NOBIND="standin/nobind/mscoree.dll"
  ORVELLO_E2E_STANDIN_REFUSE="standin/refuse/mscoree.dll" ORVELLO_E2E_MARKER="marker/marker_library.dll")

# The English run (the locale of every test program) says which it is.
set_tests_properties(test_e2e PROPERTIES ENVIRONMENT_MODIFICATION "${ORVELLO_TEST_LOCALE};ORVELLO_E2E_UI=unset:")

# The same ends and arguments on a Japanese user interface, code page 932.
add_test(NAME test_e2e_japanese
         COMMAND test_e2e --gtest_filter=Launcher/LauncherEnd.*:UserInterface.*:CheckerArgument.*)
set_tests_properties(test_e2e_japanese PROPERTIES ENVIRONMENT_MODIFICATION
                     "${ORVELLO_JAPANESE_LOCALE};ORVELLO_E2E_UI=set:ja")
# Both read their boxes off the one screen of the build: not side by side.
set_tests_properties(test_e2e test_e2e_japanese PROPERTIES RESOURCE_LOCK orvello_e2e_screen TIMEOUT 600)
