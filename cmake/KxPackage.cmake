# The Debian package, made by CPack from the same install rules as `cmake --install`, so
# that the package and an install from source hold the same files. Its dependencies are
# computed from the program's shared libraries by dpkg-shlibdeps.
# Build it from a release build directory: cd build && cpack -G DEB
include_guard(GLOBAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltrane")
set(CPACK_PACKAGE_CONTACT "Veltrane <updater@veltrane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for Kestrelon instrument modules")
# The package always installs below /usr, whatever prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary before this as the synopsis line.
set(CPACK_PACKAGE_DESCRIPTION
  "Updater finds Kestrelon modules on USB, on the network or behind a router
module, lists and downloads the firmware builds the update server offers,
updates running modules and rescues modules through their chip's boot loader.
.
The package brings udev rules that let the user at the seat and the plugdev
group use the modules and the i.MX boot ROM without root, and a --doctor
command that says what is wrong with the set-up.")
include(CPack)
