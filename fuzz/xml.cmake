# parseXML and the lookups the installer makes, over arbitrary bytes.
add_executable(fuzz_xml fuzz_xml.cpp)
target_link_libraries(fuzz_xml PRIVATE vellant_xml vellant_build_options)
target_compile_options(fuzz_xml PRIVATE ${VELLANT_WARNINGS})
target_link_options(fuzz_xml PRIVATE -fsanitize=fuzzer,address,undefined)
vellant_add_fuzz_tests(fuzz_xml ${CMAKE_CURRENT_SOURCE_DIR}/corpus/xml)
