# Ranked search on a generated index of 100 000 files: page latency of a rare,
# a common and a misspelt word beside a bare full-text match on the same table.
add_executable(bench_chercher ${CMAKE_CURRENT_LIST_DIR}/chercher_bench.cpp)
target_link_libraries(bench_chercher PRIVATE sorvane_recherche)
set_target_properties(bench_chercher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
