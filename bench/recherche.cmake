# Rebuilding the search index of a generated inventory against inserting the
# same texts into a bare FTS5 table with the same tokenizer.
if(TARGET sorvane_recherche)
  add_executable(bench_recherche ${CMAKE_CURRENT_LIST_DIR}/recherche_bench.cpp)
  target_link_libraries(bench_recherche PRIVATE sorvane_recherche)
  set_target_properties(bench_recherche PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
