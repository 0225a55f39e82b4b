# Archiving a validated lot of many small files across two file systems
# against cp -a, sync and sha256sum of both trees.
if(TARGET sorvane_pilote)
  add_executable(bench_archivage ${CMAKE_CURRENT_LIST_DIR}/archivage_bench.cpp)
  target_link_libraries(bench_archivage PRIVATE sorvane_pilote)
  set_target_properties(bench_archivage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
