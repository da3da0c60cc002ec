# The device simulator's own tests: a real server process, real TLS, certificates from openssl.
add_test(NAME device_service
  COMMAND python3 -m unittest test_device_service
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/device-service)
set_tests_properties(device_service PROPERTIES TIMEOUT 120)
