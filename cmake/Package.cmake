# SPDX-License-Identifier: Apache-2.0
# `cpack` (or `cmake --build build --target package`) builds
# fastprobe_<version>_<arch>.deb from the install rules. The executor is
# packaged plain (mode 0755); the postinst grants its privilege on the
# machine it lands on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fastprobe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fastprobe maintainers <fastprobe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "long-running check executor for a monitoring core")
set(CPACK_PACKAGE_DESCRIPTION
  "fastprobe is started once by a host and service monitoring core, runs the\n"
  "checks the core hands it over a pipe and writes each outcome as a result\n"
  "file. check_icmp command lines are answered in-process with a raw socket.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ libraries from what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, as Debian's ping recommends it: without it the postinst falls back
# to setuid root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin")
set(FASTPROBE_PACKAGED_EXECUTOR ${CPACK_PACKAGING_INSTALL_PREFIX}/${FASTPROBE_EXECUTOR_DIR}/fastprobe)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/postinst.in
               ${PROJECT_BINARY_DIR}/packaging/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
