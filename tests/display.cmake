find_package(PNG REQUIRED)
vellant_add_test(display_test SOURCES display_test.cpp LIBS vellant_display vellant_state vellant_test_support PNG::PNG)
