# SPDX-License-Identifier: Apache-2.0
# The hardening Debian gives its own privileged tools (ping, fping), for
# every target: the executor runs with a capability or setuid root, and the
# tests should exercise the binary that gets installed.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# _FORTIFY_SOURCE needs the optimiser (glibc warns, and -Werror stops,
# without it). Level 3 checks sizes known only at run time; GCC 12 has it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  set(FASTPROBE_FORTIFY_LEVEL 3)
else()
  set(FASTPROBE_FORTIFY_LEVEL 2)
endif()
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${FASTPROBE_FORTIFY_LEVEL}>)
# Full RELRO: the relocations are resolved at start-up and the table made
# read-only before main runs.
add_link_options(-Wl,-z,relro -Wl,-z,now)
