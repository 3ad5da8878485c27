# SPDX-License-Identifier: Apache-2.0
# Runs at install time. Gives the installed executor what it needs to open
# raw ICMP sockets for the built-in check:
#   capability  the file capability cap_net_raw=ep (what Debian gives ping)
#   setuid      owner root and mode 4755
#   none        nothing: check_icmp lines then run as plugins
# Only root can do either. Anyone else, and a staged install (DESTDIR, as
# when a package is built: its own maintainer script decides there), is told
# what to run instead.

set(executor "$ENV{DESTDIR}${FASTPROBE_INSTALLED_EXECUTOR}")

function(tell_what_to_run why)
  if(FASTPROBE_PRIVILEGE STREQUAL "capability")
    set(commands "setcap cap_net_raw=ep ${FASTPROBE_INSTALLED_EXECUTOR}")
  else()
    set(commands "chown root:root ${FASTPROBE_INSTALLED_EXECUTOR} && chmod 4755 ${FASTPROBE_INSTALLED_EXECUTOR}")
  endif()
  message(STATUS "fastprobe: ${why}; to give the executor the ${FASTPROBE_PRIVILEGE} privilege, run as root:\n  ${commands}")
endfunction()

function(run_or_fail)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "fastprobe: '${ARGV}' failed: ${error}")
  endif()
endfunction()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETCAP setcap PATHS /usr/sbin /sbin)
if(FASTPROBE_PRIVILEGE STREQUAL "none")
  # An executor left in place by an earlier install may still hold one.
  if(uid STREQUAL "0" AND "$ENV{DESTDIR}" STREQUAL "")
    run_or_fail(chmod 0755 ${executor})
    if(SETCAP)
      execute_process(COMMAND ${SETCAP} -r ${executor} OUTPUT_QUIET ERROR_QUIET)
    endif()
  endif()
  message(STATUS "fastprobe: privilege none: ${executor} has no capability and no setuid bit")
  return()
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  tell_what_to_run("staged install into DESTDIR")
  return()
endif()
if(NOT uid STREQUAL "0")
  tell_what_to_run("not installing as root")
  return()
endif()

if(FASTPROBE_PRIVILEGE STREQUAL "capability")
  if(NOT SETCAP)
    message(FATAL_ERROR "fastprobe: setcap not found: install it (Debian: libcap2-bin), "
                        "or configure with -DFASTPROBE_PRIVILEGE=setuid")
  endif()
  # A capability and a setuid bit from an earlier install must not add up.
  run_or_fail(chmod 0755 ${executor})
  run_or_fail(${SETCAP} cap_net_raw=ep ${executor})
  message(STATUS "fastprobe: ${executor}: cap_net_raw=ep")
else()
  if(SETCAP)
    execute_process(COMMAND ${SETCAP} -r ${executor} OUTPUT_QUIET ERROR_QUIET)
  endif()
  run_or_fail(chown root:root ${executor})
  run_or_fail(chmod 4755 ${executor})
  message(STATUS "fastprobe: ${executor}: setuid root")
endif()
