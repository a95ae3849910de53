# contactdb_add_program(NAME SOURCES src... [LIBS lib...])
#
# Adds the program NAME from its sources, linked with LIBS, and installs it
# into bin/ with its man page man/NAME.1 into share/man/man1/. A program
# without its man page is a configure error. The programs and their pages
# are gathered in the global properties CONTACTDB_PROGRAMS and
# CONTACTDB_MAN_PAGES, which the tests read.
function(contactdb_add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "contactdb_add_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "contactdb_add_program(${name}): no SOURCES")
  endif()
  set(page ${PROJECT_SOURCE_DIR}/man/${name}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "contactdb_add_program(${name}): the man page man/${name}.1 is missing")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set_property(GLOBAL APPEND PROPERTY CONTACTDB_PROGRAMS ${name})
  set_property(GLOBAL APPEND PROPERTY CONTACTDB_MAN_PAGES ${page})
endfunction()

# contactdb_test_dependency(VAR WHAT PACKAGE find_package-arguments...)
#
# Looks for a library that only the tests or benchmarks need. VAR is set to
# TRUE when it was found. When it is missing the configure goes on with a
# one-line notice, unless CONTACTDB_REQUIRE_TESTS asks for a failure.
macro(contactdb_test_dependency var what package)
  find_package(${package} ${ARGN} QUIET)
  if(${package}_FOUND)
    set(${var} TRUE)
  else()
    set(${var} FALSE)
    if(CONTACTDB_REQUIRE_TESTS)
      message(FATAL_ERROR "${what} need ${package}, which was not found (CONTACTDB_REQUIRE_TESTS is ON)")
    endif()
    message(NOTICE "-- ${what} skipped: ${package} not found")
  endif()
endmacro()
