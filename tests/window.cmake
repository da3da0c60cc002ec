# The program in a real X window (its own Xvfb), driven by xdotool against the simulator; it
# shares the simulator's port with e2e_program, unless each has a loopback of its own
# (shell.cmake). Not under an emulator: a frame takes over a second there, and the window drops
# input that arrives while the program is that long away from its wait, as it must on a device.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  vellant_e2e_test(e2e_window e2e_window_test.py)
  set_tests_properties(e2e_window PROPERTIES
    SKIP_REGULAR_EXPRESSION "no X server for the window test"
    COST 500) # after the program test's parts
endif()
