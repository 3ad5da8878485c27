# SPDX-License-Identifier: Apache-2.0
# Runs at install time. Gives the installed executor what it needs to open
# raw ICMP sockets for the built-in check:
#   capability  the file capability cap_net_raw=ep (what Debian gives ping)
#   setuid      owner root and the setuid bit
#   none        nothing: check_icmp lines then run as plugins
# With FASTPROBE_EXECUTOR_GROUP set, the file is root:GROUP, mode 0750 (4750
# setuid), so that only the group's members may use the privilege; else
# mode 0755 (4755). Only root can do either. Anyone else, and a staged
# install (DESTDIR, as when a package is built: its own maintainer script
# decides there), is told what to run instead.

set(executor "$ENV{DESTDIR}${FASTPROBE_INSTALLED_EXECUTOR}")
set(mode 0755)
set(setuid_mode 4755)
set(owner root:root)
if(NOT FASTPROBE_EXECUTOR_GROUP STREQUAL "")
  set(mode 0750)
  set(setuid_mode 4750)
  set(owner root:${FASTPROBE_EXECUTOR_GROUP})
endif()

function(tell_what_to_run why)
  set(commands "chown ${owner} ${FASTPROBE_INSTALLED_EXECUTOR} && ")
  if(FASTPROBE_PRIVILEGE STREQUAL "capability")
    string(APPEND commands "chmod ${mode} ${FASTPROBE_INSTALLED_EXECUTOR} && setcap cap_net_raw=ep ${FASTPROBE_INSTALLED_EXECUTOR}")
  else()
    string(APPEND commands "chmod ${setuid_mode} ${FASTPROBE_INSTALLED_EXECUTOR}")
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
    run_or_fail(chmod ${mode} ${executor})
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
if(NOT FASTPROBE_EXECUTOR_GROUP STREQUAL "")
  execute_process(COMMAND getent group ${FASTPROBE_EXECUTOR_GROUP} RESULT_VARIABLE missing OUTPUT_QUIET)
  if(NOT missing EQUAL 0)
    message(FATAL_ERROR "fastprobe: the group ${FASTPROBE_EXECUTOR_GROUP} does not exist: "
                        "make it first (groupadd --system ${FASTPROBE_EXECUTOR_GROUP})")
  endif()
endif()

# chown drops a file capability and a setuid bit, so it comes first; a
# capability and a setuid bit from an earlier install must not add up.
run_or_fail(chown ${owner} ${executor})
if(FASTPROBE_PRIVILEGE STREQUAL "capability")
  if(NOT SETCAP)
    message(FATAL_ERROR "fastprobe: setcap not found: install it (Debian: libcap2-bin), "
                        "or configure with -DFASTPROBE_PRIVILEGE=setuid")
  endif()
  run_or_fail(chmod ${mode} ${executor})
  run_or_fail(${SETCAP} cap_net_raw=ep ${executor})
  message(STATUS "fastprobe: ${executor}: ${owner} ${mode}, cap_net_raw=ep")
else()
  if(SETCAP)
    execute_process(COMMAND ${SETCAP} -r ${executor} OUTPUT_QUIET ERROR_QUIET)
  endif()
  run_or_fail(chmod ${setuid_mode} ${executor})
  message(STATUS "fastprobe: ${executor}: ${owner} ${setuid_mode}, setuid root")
endif()
