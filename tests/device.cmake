find_package(PNG REQUIRED)
vellant_add_test(device_test SOURCES device_test.cpp LIBS vellant_platform vellant_test_support PNG::PNG)
