/* A library with none of libzip's calls in it, found first under libzip's file name by the
 * end-to-end test that the program names the library it needs. */
int vellant_empty_library;
