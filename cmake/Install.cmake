# SPDX-License-Identifier: Apache-2.0
# Installs, in two components (one package each):
#   fastprobe  the executor where a core finds it but people do not look
#              (libexec), the driver in bin, their manual pages, the documents;
#   worker     the gearmand worker in sbin, its manual page, its systemd unit
#              and its configuration file.
# Manual pages are installed compressed. Tests, benchmarks, fuzzers and
# their helper programs are never installed.
include(GNUInstallDirs)

# The package's group for the executor's privilege, and the worker
# service's own user.
set(FASTPROBE_GROUP_NAME fastprobe)
set(FASTPROBE_WORKER_USER fastprobe-worker)

set(FASTPROBE_EXECUTOR_DIR ${CMAKE_INSTALL_LIBEXECDIR}/fastprobe)
install(TARGETS fastprobe RUNTIME DESTINATION ${FASTPROBE_EXECUTOR_DIR} COMPONENT fastprobe)

# gzip -n: no name or time stamp, so the same page gives the same bytes.
find_program(GZIP gzip REQUIRED)
file(GLOB FASTPROBE_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
set(FASTPROBE_COMPRESSED_MAN_PAGES)
foreach(page ${FASTPROBE_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${GZIP} -9nc ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  list(APPEND FASTPROBE_COMPRESSED_MAN_PAGES ${compressed})
  set(component fastprobe)
  if(name MATCHES "^fastprobe-worker\\.")
    if(NOT TARGET fastprobe-worker)
      continue()
    endif()
    set(component worker)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(compressed_man_pages ALL DEPENDS ${FASTPROBE_COMPRESSED_MAN_PAGES})

# Each package's documents: Debian's copyright file and changelog, and the
# README with the executor.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
  COMMAND ${GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/debian/changelog -c
          > ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(compressed_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/fastprobe
        COMPONENT fastprobe)
set(FASTPROBE_DOC_PACKAGES fastprobe)
if(TARGET fastprobe-worker)
  list(APPEND FASTPROBE_DOC_PACKAGES fastprobe-worker)
endif()
foreach(package ${FASTPROBE_DOC_PACKAGES})
  set(component fastprobe)
  if(package STREQUAL "fastprobe-worker")
    set(component worker)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_BINARY_DIR}/packaging/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The privilege model is applied after the executor is in place, so a
# reinstall that replaces the file (which drops its capability) grants it
# again.
install(CODE "
  set(FASTPROBE_PRIVILEGE \"${FASTPROBE_PRIVILEGE}\")
  set(FASTPROBE_EXECUTOR_GROUP \"${FASTPROBE_EXECUTOR_GROUP}\")
  set(FASTPROBE_INSTALLED_EXECUTOR \"\${CMAKE_INSTALL_PREFIX}/${FASTPROBE_EXECUTOR_DIR}/fastprobe\")
" COMPONENT fastprobe)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/ApplyPrivilege.cmake COMPONENT fastprobe)

# The worker's service pieces name installed paths, so they are written at
# install time, for the prefix of that install.
if(TARGET fastprobe-worker)
  install(CODE "
    set(FASTPROBE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(FASTPROBE_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
    set(FASTPROBE_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
    set(FASTPROBE_EXECUTOR_DIR \"${FASTPROBE_EXECUTOR_DIR}\")
    set(FASTPROBE_GROUP_NAME \"${FASTPROBE_GROUP_NAME}\")
    set(FASTPROBE_WORKER_USER \"${FASTPROBE_WORKER_USER}\")
  " COMPONENT worker)
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallWorkerService.cmake COMPONENT worker)
endif()
