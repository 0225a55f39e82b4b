# The personal-data detector against one RE2 scan of the same text.
if(TARGET sorvane_sensitive)
  add_executable(bench_sensible ${CMAKE_CURRENT_LIST_DIR}/sensible_bench.cpp)
  target_link_libraries(bench_sensible PRIVATE sorvane_sensitive PkgConfig::RE2 Threads::Threads)
  set_target_properties(bench_sensible PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The findings over generated corpora, to compare two builds byte for byte.
if(TARGET sorvane_sensitive)
  add_executable(sensible_corpus ${CMAKE_CURRENT_LIST_DIR}/sensible_corpus.cpp)
  target_link_libraries(sensible_corpus PRIVATE sorvane_sensitive)
  set_target_properties(sensible_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
