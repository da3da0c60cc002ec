# A full run's upload with the status screen drawn; bench/upload.sh compares it with curl.
vellant_add_bench(upload_bench SOURCES upload_bench.cpp
  LIBS vellant_shell vellant_installer vellant_display vellant_state vellant_platform
  CURL::libcurl)

# The fast stand-in service that bench/upload.sh also measures against.
add_executable(tls_sink tls_sink.cpp)
target_link_libraries(tls_sink PRIVATE OpenSSL::SSL vellant_build_options)
target_compile_options(tls_sink PRIVATE ${VELLANT_WARNINGS})
