# Launch benchmarks: spawn floors, the timing harness and the first-start
# driver. The service programs they start (exit0.c and its variants) are built
# without the C library by bench/run.sh, next to the workloads.

add_executable(bench_spawn_floor ${CMAKE_CURRENT_LIST_DIR}/spawn_floor.cpp)
set_target_properties(bench_spawn_floor PROPERTIES OUTPUT_NAME spawn_floor)
target_link_libraries(bench_spawn_floor PRIVATE Threads::Threads)

add_executable(bench_first_start ${CMAKE_CURRENT_LIST_DIR}/first_start.cpp)
set_target_properties(bench_first_start PROPERTIES OUTPUT_NAME first_start)

# The same floor linked statically: its first-start figure shows how much of
# a dynamically linked launcher's first-start time is the loader's.
add_executable(bench_spawn_floor_static ${CMAKE_CURRENT_LIST_DIR}/spawn_floor.cpp)
set_target_properties(bench_spawn_floor_static PROPERTIES OUTPUT_NAME spawn_floor_static)
target_link_libraries(bench_spawn_floor_static PRIVATE Threads::Threads)
target_link_options(bench_spawn_floor_static PRIVATE -static)
