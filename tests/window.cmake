# The program in a real X window (its own Xvfb), driven by xdotool against the simulator; it
# shares the simulator's port with e2e_program.
add_test(NAME e2e_window
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e_window_test.py ${VELLANT_E2E_PROGRAM})
set_tests_properties(e2e_window PROPERTIES
  ENVIRONMENT "${VELLANT_TEST_ENV};VELLANT_E2E_PORT=${VELLANT_E2E_PORT}"
  RESOURCE_LOCK "vellant_service_port_${VELLANT_E2E_PORT}"
  SKIP_REGULAR_EXPRESSION "no X server for the window test"
  COST 500 # next after e2e_program, whose port it waits for
  TIMEOUT ${VELLANT_E2E_TIMEOUT})
