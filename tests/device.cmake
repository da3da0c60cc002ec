find_package(PNG REQUIRED)
find_package(Freetype REQUIRED)
pkg_check_modules(VELLANT_TEST_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
vellant_add_test(device_test SOURCES device_test.cpp LIBS vellant_platform vellant_test_support
  PNG::PNG Freetype::Freetype PkgConfig::VELLANT_TEST_FONTCONFIG)
