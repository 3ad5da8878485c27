# SPDX-License-Identifier: Apache-2.0
# Runs at install time: writes the worker's systemd unit and configuration
# file for the prefix being installed to. Under the prefix /usr (the
# package) they go to /lib/systemd/system and /etc/fastprobe, as Debian
# puts them; under any other prefix below it, so that an install into a
# scratch prefix touches nothing outside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir /etc/fastprobe)
  set(unit_dir /lib/systemd/system)
else()
  set(etc_dir ${CMAKE_INSTALL_PREFIX}/etc/fastprobe)
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(FASTPROBE_WORKER_CONFIG ${etc_dir}/worker.conf)
set(FASTPROBE_WORKER_KEY ${etc_dir}/worker.key)
set(FASTPROBE_INSTALLED_WORKER ${CMAKE_INSTALL_PREFIX}/${FASTPROBE_SBINDIR}/fastprobe-worker)
set(FASTPROBE_INSTALLED_EXECUTOR ${CMAKE_INSTALL_PREFIX}/${FASTPROBE_EXECUTOR_DIR}/fastprobe)

set(staged ${FASTPROBE_BINARY_DIR}/packaging/installed)
configure_file(${FASTPROBE_SOURCE_DIR}/packaging/systemd/fastprobe-worker.service.in
               ${staged}/fastprobe-worker.service @ONLY)
configure_file(${FASTPROBE_SOURCE_DIR}/packaging/worker.conf.in ${staged}/worker.conf @ONLY)
file(INSTALL ${staged}/fastprobe-worker.service DESTINATION ${unit_dir}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# An admin's edited file is kept; dpkg does the same for the package's
# conffile.
if(EXISTS "$ENV{DESTDIR}${FASTPROBE_WORKER_CONFIG}" AND "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Keeping: ${FASTPROBE_WORKER_CONFIG}")
else()
  file(INSTALL ${staged}/worker.conf DESTINATION ${etc_dir}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
