vellant_add_bench(dialog_bench SOURCES dialog_bench.cpp LIBS vellant_display vellant_state)
target_compile_definitions(dialog_bench PRIVATE VELLANT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
