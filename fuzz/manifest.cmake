# The package manifest's reader (shell/package_info.cpp, as the program builds it) over manifests
# of the fuzzer's choosing, each stored in a zip archive the harness writes. libzip is opened by
# the reader when first needed, as in the program.
# The shell's headers and its process-wide state, as the reader is built over them in the program;
# the platform's headers only name the types the state holds.
add_library(vellant_state STATIC ${PROJECT_SOURCE_DIR}/shell/state.cpp)
vellant_public_headers(vellant_state shell/state.h shell/shell.h platform/bps.h
  platform/dialog.h platform/screen.h)
target_compile_definitions(vellant_state PRIVATE VELLANT_GUIDE_URL="${VELLANT_GUIDE_URL}")
target_link_libraries(vellant_state PRIVATE vellant_build_options)
target_compile_options(vellant_state PRIVATE ${VELLANT_WARNINGS})

pkg_check_modules(VELLANT_FUZZ_ZIP REQUIRED libzip)
list(GET VELLANT_FUZZ_ZIP_LINK_LIBRARIES 0 fuzz_zip_library)
file(REAL_PATH "${fuzz_zip_library}" fuzz_zip_library)
string(REGEX MATCH "\\.so\\.([0-9]+)" _ "${fuzz_zip_library}")
add_executable(fuzz_manifest fuzz_manifest.cpp ${PROJECT_SOURCE_DIR}/shell/package_info.cpp)
target_include_directories(fuzz_manifest PRIVATE ${VELLANT_FUZZ_ZIP_INCLUDE_DIRS})
target_compile_definitions(fuzz_manifest PRIVATE VELLANT_LIBZIP_SOVERSION="${CMAKE_MATCH_1}")
target_link_libraries(fuzz_manifest PRIVATE vellant_state vellant_late vellant_build_options)
target_compile_options(fuzz_manifest PRIVATE ${VELLANT_WARNINGS})
target_link_options(fuzz_manifest PRIVATE -fsanitize=fuzzer,address,undefined)
vellant_add_fuzz_tests(fuzz_manifest ${CMAKE_CURRENT_SOURCE_DIR}/corpus/manifest 25 -max_len=4096)
