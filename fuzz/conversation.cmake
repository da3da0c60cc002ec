# The whole conversation of install_bar against answers of the fuzzer's choosing. The installer
# library is built as the program builds it, over the process-wide state and a screen that
# draws nothing; the platform's headers only name the types the state holds.
add_library(vellant_state STATIC ${PROJECT_SOURCE_DIR}/shell/state.cpp)
vellant_public_headers(vellant_state shell/state.h shell/shell.h platform/bps.h
  platform/dialog.h platform/screen.h)
target_compile_definitions(vellant_state PRIVATE VELLANT_GUIDE_URL="${VELLANT_GUIDE_URL}")
target_link_libraries(vellant_state PRIVATE vellant_build_options)
target_compile_options(vellant_state PRIVATE ${VELLANT_WARNINGS})

add_library(vellant_display STATIC noop_screen.cpp)
vellant_public_headers(vellant_display display/display.h platform/bbutil.h platform/screen.h)
target_link_libraries(vellant_display PRIVATE vellant_build_options)
target_compile_options(vellant_display PRIVATE ${VELLANT_WARNINGS})

add_subdirectory(${PROJECT_SOURCE_DIR}/installer ${CMAKE_CURRENT_BINARY_DIR}/installer)

include(${CMAKE_CURRENT_SOURCE_DIR}/peer.cmake)
# The peer's own branches are no coverage of the program's.
target_compile_options(vellant_service_peer PRIVATE -fno-sanitize=fuzzer-no-link)

add_executable(fuzz_conversation fuzz_conversation.cpp)
target_link_libraries(fuzz_conversation PRIVATE vellant_installer vellant_state vellant_xml
  vellant_service_peer CURL::libcurl vellant_build_options)
target_compile_options(fuzz_conversation PRIVATE ${VELLANT_WARNINGS})
target_link_options(fuzz_conversation PRIVATE -fsanitize=fuzzer,address,undefined)
vellant_add_fuzz_tests(fuzz_conversation ${CMAKE_CURRENT_SOURCE_DIR}/corpus/conversation
  60 -timeout=30 -dict=${CMAKE_CURRENT_SOURCE_DIR}/conversation.dict -max_len=4096)
