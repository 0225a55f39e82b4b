# PDF text extraction: files/s and MB/s beside pdftotext on the same files.
add_executable(bench_pdf ${CMAKE_CURRENT_LIST_DIR}/pdf_bench.cpp)
target_include_directories(bench_pdf PRIVATE ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(bench_pdf PRIVATE sorvane_extract)
target_compile_definitions(bench_pdf PRIVATE SORVANE_SOURCE="${PROJECT_SOURCE_DIR}")
set_target_properties(bench_pdf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
