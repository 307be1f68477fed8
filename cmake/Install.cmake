# What a user gets: on Linux the program in bin/, its man page in share/man/man1 and the README in
# share/doc/ombrix.
include(GNUInstallDirs)
install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  configure_file(doc/ombrix.1.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(OMBRIX_TESTS AND NOT OMBRIX_FUZZ)
    # The man page renders without a single warning from groff (what man -l would show).
    find_program(OMBRIX_GROFF groff)
    if(OMBRIX_GROFF)
      add_test(NAME man_page COMMAND ${OMBRIX_GROFF} -ww -z -man ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1)
      set_tests_properties(man_page PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    endif()
  endif()
endif()
