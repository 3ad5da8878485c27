# SPDX-License-Identifier: Apache-2.0
# Installs the executor where a core finds it but people do not look
# (libexec), the driver in bin, the manual pages and the documents. Tests,
# benchmarks, fuzzers and their helper programs are never installed.
include(GNUInstallDirs)

set(FASTPROBE_EXECUTOR_DIR ${CMAKE_INSTALL_LIBEXECDIR}/fastprobe)
install(TARGETS fastprobe RUNTIME DESTINATION ${FASTPROBE_EXECUTOR_DIR})

file(GLOB FASTPROBE_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(page ${FASTPROBE_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The privilege model is applied after the executor is in place, so a
# reinstall that replaces the file (which drops its capability) grants it
# again.
install(CODE "
  set(FASTPROBE_PRIVILEGE \"${FASTPROBE_PRIVILEGE}\")
  set(FASTPROBE_INSTALLED_EXECUTOR \"\${CMAKE_INSTALL_PREFIX}/${FASTPROBE_EXECUTOR_DIR}/fastprobe\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/ApplyPrivilege.cmake)
