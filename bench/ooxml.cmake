# OOXML extraction: files/s per core beside a plain libzip + zlib inflate.
add_executable(bench_ooxml ${CMAKE_CURRENT_LIST_DIR}/ooxml_bench.cpp)
target_link_libraries(bench_ooxml PRIVATE sorvane_extract)
set_target_properties(bench_ooxml PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
