// SPDX-License-Identifier: Apache-2.0
#pragma once

// System calls without the C library: no errno, no lock, no thread-local
// state. For a child that shares the executor's memory until it execs, where
// a library wrapper's errno store would land in the executor's own errno.
// Each returns the kernel's result: the value, or -errno on failure.

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "raw system calls are written for x86-64 and AArch64 only"
#endif

// For code that runs in such a child: never instrumented by a sanitizer or
// the fuzzer's coverage, whose run-time state belongs to the executor.
#if defined(__clang__)
#define CHILD_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "coverage")))
#else
#define CHILD_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))
#endif
// Helpers called there are inlined as well.
#define CHILD_SAFE __attribute__((always_inline)) CHILD_UNINSTRUMENTED inline

CHILD_SAFE long raw_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = a4;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
#else
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a1;
  register long x1 asm("x1") = a2;
  register long x2 asm("x2") = a3;
  register long x3 asm("x3") = a4;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}
