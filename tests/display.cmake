find_package(PNG REQUIRED)
if(NOT VELLANT_SANITIZE)
  vellant_add_test(display_test SOURCES display_test.cpp
    LIBS vellant_display vellant_state vellant_test_support PNG::PNG)
  return()
endif()
# With the sanitizers, one case runs without the leak check: when it ends under CTest, the leak
# checker of GCC 12's runtime crashes on a stale dynamic-TLS record left by Mesa's unloaded driver
# ("Tracer caught signal 11" after "DTLS ... at 0x8ae"), before it has checked anything. Address
# and undefined-behaviour checks still run for it; every other case is leak-checked as usual.
vellant_add_test(display_test SOURCES display_test.cpp
  LIBS vellant_display vellant_state vellant_test_support PNG::PNG
  FILTER -StatusScreen.BubblePictureLoads)
add_test(NAME StatusScreen.BubblePictureLoads
  COMMAND display_test --gtest_filter=StatusScreen.BubblePictureLoads)
set_tests_properties(StatusScreen.BubblePictureLoads PROPERTIES TIMEOUT ${VELLANT_TEST_TIMEOUT}
  ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
