# "/api/etat" after a manual decision beside a plain count of the file table (bench/etat.sh).
add_executable(bench_etat ${CMAKE_CURRENT_LIST_DIR}/etat_bench.cpp)
target_include_directories(bench_etat PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_etat PRIVATE sorvane_web sorvane_store)
set_target_properties(bench_etat PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
