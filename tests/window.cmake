# The program in a real X window (its own Xvfb), driven by xdotool against the simulator; it
# shares the simulator's port with e2e_program, unless each has a loopback of its own
# (shell.cmake).
vellant_e2e_test(e2e_window e2e_window_test.py)
set_tests_properties(e2e_window PROPERTIES
  SKIP_REGULAR_EXPRESSION "no X server for the window test"
  COST 500) # after the program test's parts
