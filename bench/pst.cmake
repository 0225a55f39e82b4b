# Outlook mailbox extraction: stores/s and MB/s beside readpst on the same stores.
add_executable(bench_pst ${CMAKE_CURRENT_LIST_DIR}/pst_bench.cpp)
target_include_directories(bench_pst PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_pst PRIVATE sorvane_extract)
set_target_properties(bench_pst PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
