# Qualification run with the local classifier: files/s beside the bare extraction
# of the same files on the same number of threads.
add_executable(bench_qualification ${CMAKE_CURRENT_LIST_DIR}/qualification_bench.cpp)
target_link_libraries(bench_qualification PRIVATE sorvane_pilote)
target_compile_definitions(bench_qualification PRIVATE SORVANE_SOURCE="${PROJECT_SOURCE_DIR}")
set_target_properties(bench_qualification PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
