# The read-only database check: library `dbcheck_lib` and the program `dbcheck`.
add_library(dbcheck_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/dbcheck.cpp)
target_include_directories(dbcheck_lib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(dbcheck_lib PUBLIC isam)

add_executable(dbcheck ${CMAKE_CURRENT_LIST_DIR}/dbcheck_main.cpp)
target_link_libraries(dbcheck PRIVATE dbcheck_lib)
install(TARGETS dbcheck RUNTIME DESTINATION bin)
