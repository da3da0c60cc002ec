vellant_add_test(shell_discovery_test SOURCES shell_discovery_test.cpp LIBS vellant_shell vellant_test_support)
vellant_add_test(shell_test SOURCES shell_test.cpp LIBS vellant_shell vellant_test_support)

# The built program, driven through the device console against the simulator. The program
# reaches the service only at its built-in address, so these runs hold that port alone.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# A cross-built program is started through the build's emulator (qemu-arm for armhf).
# Emulated, every frame is drawn several times slower: the whole test gets more time.
set(VELLANT_E2E_PROGRAM $<TARGET_FILE:vellant>)
set(VELLANT_E2E_TIMEOUT 600)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(VELLANT_E2E_PROGRAM "--emulator=${emulator}" $<TARGET_FILE:vellant>)
  set(VELLANT_E2E_TIMEOUT 1800)
endif()
add_test(NAME e2e_program
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e_program_test.py ${VELLANT_E2E_PROGRAM})
string(REGEX REPLACE "^https?://[^:/]+:?([0-9]*).*$" "\\1" VELLANT_E2E_PORT "${VELLANT_SERVICE_BASE}")
if(VELLANT_E2E_PORT STREQUAL "")
  set(VELLANT_E2E_PORT 443)
endif()
set_tests_properties(e2e_program PROPERTIES
  ENVIRONMENT "${VELLANT_TEST_ENV};VELLANT_E2E_PORT=${VELLANT_E2E_PORT}"
  RESOURCE_LOCK "vellant_service_port_${VELLANT_E2E_PORT}"
  COST 1000 # the longest test by far (under qemu-arm most of all): started first, in parallel
  TIMEOUT ${VELLANT_E2E_TIMEOUT})
