# The read-only database check: library `dbcheck_lib` and the program `dbcheck`.
add_library(dbcheck_lib STATIC ${CMAKE_CURRENT_LIST_DIR}/dbcheck.cpp)
target_include_directories(dbcheck_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dbcheck_lib PUBLIC isam)
contactdb_add_program(dbcheck SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbcheck_main.cpp LIBS dbcheck_lib cli)
