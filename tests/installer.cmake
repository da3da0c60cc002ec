# The installer client against the device simulator and a canned service (python3, openssl).
vellant_add_test(installer_test SOURCES installer_test.cpp LIBS vellant_installer vellant_state)
