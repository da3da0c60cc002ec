# The program: run from a working directory that holds shared/, app/native/ and tmp/.
add_executable(vellant ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vellant PRIVATE vellant_shell vellant_build_options)
target_compile_options(vellant PRIVATE ${VELLANT_WARNINGS})
