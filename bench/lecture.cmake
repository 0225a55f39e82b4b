# The generator of a large analysed index for bench/lecture.sh (the console's
# read routes and inventory export under wrk and curl).
add_executable(bench_lecture_index ${CMAKE_CURRENT_LIST_DIR}/lecture_index.cpp)
target_link_libraries(bench_lecture_index PRIVATE sorvane_store)
set_target_properties(bench_lecture_index PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
