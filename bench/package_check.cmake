# The package check against OpenSSL's SHA-512 over the same bytes.
vellant_add_bench(package_check_bench SOURCES package_check_bench.cpp LIBS vellant_shell)
target_include_directories(package_check_bench PRIVATE ${OPENSSL_INCLUDE_DIR})
