# The installer client against the device simulator and a canned service (python3, openssl).
vellant_add_test(installer_test SOURCES installer_test.cpp LIBS vellant_installer vellant_state vellant_test_support)
# The test's own render() records the status lines: it takes the display's header, not its code.
target_include_directories(installer_test PRIVATE
  $<TARGET_PROPERTY:vellant_display,INTERFACE_INCLUDE_DIRECTORIES>)
