# Moving one large file across two file systems against cp, sync and sha256sum.
if(TARGET sorvane_archive)
  add_executable(bench_deplacement ${CMAKE_CURRENT_LIST_DIR}/deplacement_bench.cpp)
  target_link_libraries(bench_deplacement PRIVATE sorvane_archive)
  set_target_properties(bench_deplacement PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
