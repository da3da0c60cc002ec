/* A library for the tests of opening libraries late (late_test.cpp): two calls to look up. */
int probe_twice(int n) {
    return 2 * n;
}

const char* probe_name(void) {
    return "probe";
}
