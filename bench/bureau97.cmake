# Excel and PowerPoint 97-2003 extraction: files/s per core beside xls2csv and catppt.
add_executable(bench_bureau97 ${CMAKE_CURRENT_LIST_DIR}/bureau97_bench.cpp)
target_include_directories(bench_bureau97 PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_bureau97 PRIVATE sorvane_extract)
set_target_properties(bench_bureau97 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
