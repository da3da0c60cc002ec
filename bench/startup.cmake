# The program's start-up as a whole process against the least EGL program that draws a frame.
# Only EGL and GLES: the floor loads nothing that its frame does not need.
pkg_check_modules(STARTUP_GL REQUIRED IMPORTED_TARGET egl glesv1_cm)
add_executable(startup_floor startup_floor.cpp)
target_link_libraries(startup_floor PRIVATE PkgConfig::STARTUP_GL vellant_build_options)
target_compile_options(startup_floor PRIVATE ${VELLANT_WARNINGS})

add_executable(startup_bench startup_bench.cpp)
target_link_libraries(startup_bench PRIVATE vellant_build_options)
target_compile_options(startup_bench PRIVATE ${VELLANT_WARNINGS})
target_compile_definitions(startup_bench PRIVATE VELLANT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VELLANT_PROGRAM="$<TARGET_FILE:vellant>" STARTUP_FLOOR="$<TARGET_FILE:startup_floor>")
add_dependencies(startup_bench vellant startup_floor)

# For context: nothing but the program's shared libraries, loaded and linked.
add_executable(startup_libs startup_libs.cpp)
target_link_libraries(startup_libs PRIVATE vellant_shell vellant_build_options)
target_link_options(startup_libs PRIVATE -Wl,--no-as-needed)
target_compile_definitions(startup_bench PRIVATE STARTUP_LIBS="$<TARGET_FILE:startup_libs>")
add_dependencies(startup_bench startup_libs)
