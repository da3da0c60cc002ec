# The whole conversation of install_bar against answers of the fuzzer's choosing. The installer
# library is built as the program builds it; the fuzzer is the program's side of the run.
add_subdirectory(${PROJECT_SOURCE_DIR}/installer ${CMAKE_CURRENT_BINARY_DIR}/installer)

include(${CMAKE_CURRENT_SOURCE_DIR}/peer.cmake)
# The peer's own branches are no coverage of the program's.
target_compile_options(vellant_service_peer PRIVATE -fno-sanitize=fuzzer-no-link)

add_executable(fuzz_conversation fuzz_conversation.cpp)
target_link_libraries(fuzz_conversation PRIVATE vellant_installer vellant_xml
  vellant_service_peer CURL::libcurl vellant_build_options)
target_compile_options(fuzz_conversation PRIVATE ${VELLANT_WARNINGS})
target_link_options(fuzz_conversation PRIVATE -fsanitize=fuzzer,address,undefined)
vellant_add_fuzz_tests(fuzz_conversation ${CMAKE_CURRENT_SOURCE_DIR}/corpus/conversation
  60 -timeout=30 -dict=${CMAKE_CURRENT_SOURCE_DIR}/conversation.dict -max_len=4096)
