# murlogdecode: decodes encoded log files. The same sources build natively
# on Linux with tools/murlogdecode/build-native.sh.
add_executable(murlogdecode
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/LogLineCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/RotationSet.cpp)
target_link_options(murlogdecode PRIVATE ${ORVELLO_STATIC_LINK})

# The rotation-set listing and the codec's header, for the tests (the codec
# itself is part of the framework's objects, which every test links).
add_library(murlogdecode_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/murlogdecode/RotationSet.cpp)
target_include_directories(murlogdecode_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/murlogdecode)
