# The console server on a loopback port for the wrk benchmark (bench/console.sh).
add_executable(bench_console ${CMAKE_CURRENT_LIST_DIR}/console_bench.cpp)
target_include_directories(bench_console PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_console PRIVATE sorvane_web sorvane_store)
set_target_properties(bench_console PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
