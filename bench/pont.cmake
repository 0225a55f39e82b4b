# The bridge in mode local against the same client over loopback TCP.
add_executable(bench_pont ${CMAKE_CURRENT_LIST_DIR}/pont_bench.cpp)
target_include_directories(bench_pont PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_pont PRIVATE sorvane_fenetre sorvane_web sorvane_store)
set_target_properties(bench_pont PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
