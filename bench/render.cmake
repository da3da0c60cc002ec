vellant_add_bench(render_bench SOURCES render_bench.cpp LIBS vellant_display vellant_state)
target_compile_definitions(render_bench PRIVATE VELLANT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
