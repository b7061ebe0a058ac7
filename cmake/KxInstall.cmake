# What `cmake --install` puts in place (DESTDIR-safe, GNUInstallDirs): the program, its
# manual page, bash completion, the udev rules and the documents Debian keeps in
# share/doc/PACKAGE. Nothing of the lab, the tests or the benchmarks is installed.
include_guard(GLOBAL)

set(KX_PACKAGE_NAME kestrelon-updater)
# Fixed, so that the manual page and the changelog are the same from every build.
set(KX_RELEASE_DATE "2027-01-03")

# The vendor identifier as udev spells it: four lower-case hexadecimal digits.
string(REGEX REPLACE "^0[xX]" "" KX_UDEV_VENDOR "${KX_USB_VENDOR_ID}")
string(TOLOWER "${KX_UDEV_VENDOR}" KX_UDEV_VENDOR)
if(NOT KX_UDEV_VENDOR MATCHES "^[0-9a-f][0-9a-f]?[0-9a-f]?[0-9a-f]?$")
  message(FATAL_ERROR "KX_USB_VENDOR_ID must be a 16-bit hexadecimal number, not ${KX_USB_VENDOR_ID}")
endif()
string(LENGTH "${KX_UDEV_VENDOR}" length)
while(length LESS 4)
  set(KX_UDEV_VENDOR "0${KX_UDEV_VENDOR}")
  string(LENGTH "${KX_UDEV_VENDOR}" length)
endwhile()

set(kx_generated ${CMAKE_BINARY_DIR}/packaging)
set(KX_MAN_DATE "${KX_RELEASE_DATE}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/60-kestrelon-updater.rules.in
  ${kx_generated}/60-kestrelon-updater.rules @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/Updater.1.in ${kx_generated}/Updater.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${kx_generated}/changelog @ONLY)

# Debian wants the manual page and the changelog compressed, without a time stamp.
find_program(KX_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${kx_generated}/Updater.1.gz
  COMMAND ${KX_GZIP} -9nc ${kx_generated}/Updater.1 > ${kx_generated}/Updater.1.gz
  DEPENDS ${kx_generated}/Updater.1 VERBATIM)
add_custom_command(OUTPUT ${kx_generated}/changelog.gz
  COMMAND ${KX_GZIP} -9nc ${kx_generated}/changelog > ${kx_generated}/changelog.gz
  DEPENDS ${kx_generated}/changelog VERBATIM)
add_custom_target(kx_install_files ALL
  DEPENDS ${kx_generated}/Updater.1.gz ${kx_generated}/changelog.gz)

install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${kx_generated}/Updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/Updater.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Updater)
install(FILES ${kx_generated}/60-kestrelon-updater.rules DESTINATION ${KX_INSTALL_UDEVRULESDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/json-output.md
  ${CMAKE_SOURCE_DIR}/packaging/copyright ${kx_generated}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
