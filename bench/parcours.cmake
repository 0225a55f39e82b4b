# The share walk with its index write against find(1) on the same tree.
if(TARGET sorvane_scan AND TARGET sorvane_store)
  add_executable(bench_parcours ${CMAKE_CURRENT_LIST_DIR}/parcours_bench.cpp)
  target_link_libraries(bench_parcours PRIVATE sorvane_scan sorvane_store)
  set_target_properties(bench_parcours PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
