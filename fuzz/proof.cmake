# hashAndEncode over arbitrary salt texts, algorithm numbers, passwords and challenges.
add_executable(fuzz_proof fuzz_proof.cpp)
target_link_libraries(fuzz_proof PRIVATE vellant_proof vellant_build_options)
target_compile_options(fuzz_proof PRIVATE ${VELLANT_WARNINGS})
target_link_options(fuzz_proof PRIVATE -fsanitize=fuzzer,address,undefined)
vellant_add_fuzz_tests(fuzz_proof ${CMAKE_CURRENT_SOURCE_DIR}/corpus/proof)
