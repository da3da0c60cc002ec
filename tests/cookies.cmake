vellant_add_test(cookies_test SOURCES cookies_test.cpp LIBS vellant_installer)
# The cookie-list query can be made to fail (see the test's wrapper).
target_link_options(cookies_test PRIVATE -Wl,--wrap=curl_easy_getinfo)
