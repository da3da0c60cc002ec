vellant_add_bench(discovery_bench SOURCES discovery_bench.cpp LIBS vellant_shell)
# The walk as a process of its own, for the comparison with find's whole process.
add_executable(discovery_walk discovery_walk.cpp)
target_link_libraries(discovery_walk PRIVATE vellant_shell vellant_build_options)
target_compile_options(discovery_walk PRIVATE ${VELLANT_WARNINGS})
add_dependencies(discovery_bench discovery_walk)
target_compile_definitions(discovery_bench PRIVATE
  VELLANT_DISCOVERY_WALK="$<TARGET_FILE:discovery_walk>")
