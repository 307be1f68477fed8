# SPDX-License-Identifier: GPL-2.0-or-later
# What a user gets: on Linux the program and its companion ombrix-drives in bin/, their man pages
# in share/man/man1 and the README in share/doc/ombrix; on Windows a zip made by the build, ombrix-VERSION-win64.zip, holding the
# stripped program, a README.txt and the licence, both with CR LF line ends for Notepad.
include(GNUInstallDirs)
install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  install(TARGETS ombrix-drives RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(doc/ombrix.1.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1 @ONLY)
  configure_file(doc/ombrix-drives.1.in ${CMAKE_CURRENT_BINARY_DIR}/ombrix-drives.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1 ${CMAKE_CURRENT_BINARY_DIR}/ombrix-drives.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(OMBRIX_TESTS AND NOT OMBRIX_FUZZ)
    # The man page renders without a single warning from groff (what man -l would show).
    find_program(OMBRIX_GROFF groff)
    if(OMBRIX_GROFF)
      add_test(NAME man_page COMMAND ${OMBRIX_GROFF} -ww -z -man ${CMAKE_CURRENT_BINARY_DIR}/ombrix.1)
      add_test(NAME man_page_drives COMMAND ${OMBRIX_GROFF} -ww -z -man ${CMAKE_CURRENT_BINARY_DIR}/ombrix-drives.1)
      set_tests_properties(man_page man_page_drives PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    endif()
  endif()
endif()

if(WIN32)
  set(OMBRIX_ZIP_NAME ombrix-${PROJECT_VERSION}-win64)
  set(OMBRIX_ZIP_DIR ${CMAKE_CURRENT_BINARY_DIR}/zip/${OMBRIX_ZIP_NAME})
  configure_file(doc/README-windows.txt.in ${OMBRIX_ZIP_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  file(READ LICENSE OMBRIX_LICENSE)
  # configure_file converts the template's line ends, not those of what it substitutes.
  string(REPLACE "\n" "\r\n" OMBRIX_LICENSE "${OMBRIX_LICENSE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
  configure_file(doc/LICENSE-windows.txt.in ${OMBRIX_ZIP_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${OMBRIX_ZIP_NAME}.zip
    COMMAND ${CMAKE_STRIP} -o ${OMBRIX_ZIP_DIR}/ombrix.exe $<TARGET_FILE:ombrix>
    COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_CURRENT_BINARY_DIR}/${OMBRIX_ZIP_NAME}.zip --format=zip
            ${OMBRIX_ZIP_NAME}/ombrix.exe ${OMBRIX_ZIP_NAME}/README.txt ${OMBRIX_ZIP_NAME}/LICENSE.txt
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/zip
    DEPENDS ombrix ${OMBRIX_ZIP_DIR}/README.txt ${OMBRIX_ZIP_DIR}/LICENSE.txt
    COMMENT "Packing ${OMBRIX_ZIP_NAME}.zip")
  add_custom_target(ombrix_zip ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${OMBRIX_ZIP_NAME}.zip)
endif()
