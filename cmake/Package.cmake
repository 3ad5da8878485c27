# SPDX-License-Identifier: Apache-2.0
# `cpack` (or `cmake --build build --target package`) builds two Debian
# packages from the install rules' components:
#   fastprobe_<version>_<arch>.deb         the executor and the driver
#   fastprobe-worker_<version>_<arch>.deb  the gearmand worker as a service
# The executor is packaged plain (mode 0755); the postinst gives its group
# and privilege on the machine it lands on. The Maintainer field is the
# cache variable FASTPROBE_MAINTAINER, set by whoever builds the packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fastprobe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${FASTPROBE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FASTPROBE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL fastprobe)
if(TARGET fastprobe-worker)
  list(APPEND CPACK_COMPONENTS_ALL worker)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries from what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(FASTPROBE_PACKAGED_EXECUTOR ${CPACK_PACKAGING_INSTALL_PREFIX}/${FASTPROBE_EXECUTOR_DIR}/fastprobe)
set(FASTPROBE_WORKER_KEY /etc/fastprobe/worker.key)
set(package_scripts ${PROJECT_BINARY_DIR}/packaging/debian)
set(script_permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FASTPROBE_PACKAGE_NAME fastprobe)
set(CPACK_COMPONENT_FASTPROBE_DESCRIPTION
  "long-running check executor for a monitoring core\n"
  "fastprobe is started once by a host and service monitoring core, runs the\n"
  "checks the core hands it over a pipe and writes each outcome as a result\n"
  "file. check_icmp command lines are answered in-process with a raw socket,\n"
  "a privilege that only members of the group fastprobe may use.")
string(REPLACE ";" "" CPACK_COMPONENT_FASTPROBE_DESCRIPTION "${CPACK_COMPONENT_FASTPROBE_DESCRIPTION}")
# setcap, as Debian's ping recommends it: without it the postinst falls back
# to setuid root.
set(CPACK_DEBIAN_FASTPROBE_PACKAGE_RECOMMENDS "libcap2-bin")
file(MAKE_DIRECTORY ${package_scripts}/fastprobe ${package_scripts}/fastprobe-worker)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/fastprobe.postinst.in
               ${package_scripts}/fastprobe/postinst @ONLY ${script_permissions})
set(CPACK_DEBIAN_FASTPROBE_PACKAGE_CONTROL_EXTRA ${package_scripts}/fastprobe/postinst)

set(CPACK_DEBIAN_WORKER_PACKAGE_NAME fastprobe-worker)
set(CPACK_COMPONENT_WORKER_DESCRIPTION
  "gearmand worker running monitoring checks on fastprobe executors\n"
  "fastprobe-worker takes the check jobs that a monitoring core's broker\n"
  "module queues in gearmand, runs them on local fastprobe executors and\n"
  "returns their results. It runs as a systemd service of its own user.")
string(REPLACE ";" "" CPACK_COMPONENT_WORKER_DESCRIPTION "${CPACK_COMPONENT_WORKER_DESCRIPTION}")
set(CPACK_DEBIAN_WORKER_PACKAGE_DEPENDS "fastprobe (= ${PROJECT_VERSION})")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/fastprobe-worker.postinst.in
               ${package_scripts}/fastprobe-worker/postinst @ONLY ${script_permissions})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/fastprobe-worker.postrm.in
               ${package_scripts}/fastprobe-worker/postrm @ONLY ${script_permissions})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/fastprobe-worker.prerm
               ${package_scripts}/fastprobe-worker/prerm COPYONLY ${script_permissions})
file(WRITE ${package_scripts}/fastprobe-worker/conffiles "/etc/fastprobe/worker.conf\n")
set(CPACK_DEBIAN_WORKER_PACKAGE_CONTROL_EXTRA
  ${package_scripts}/fastprobe-worker/postinst
  ${package_scripts}/fastprobe-worker/prerm
  ${package_scripts}/fastprobe-worker/postrm
  ${package_scripts}/fastprobe-worker/conffiles)
include(CPack)
