/* A service that stays alive for one second so that every service of a large
 * manifest runs at the same time. No C library: nanosleep({1, 0}), exit(0).
 *
 *   -DSTAMP   first append the CLOCK_MONOTONIC start time ({int64 sec, int64
 *             nsec}) to ./t.stamp: run.sh counts the records to see that
 *             every service ran, and their spread to see them all alive at
 *             once
 *
 * Build: gcc -static -nostdlib -fno-pie -no-pie -O2 [-DSTAMP] sleep1.c
 */

#if defined(STAMP)

#include <asm/unistd.h>
#include <linux/fcntl.h>

struct stamp {
  long sec;
  long nsec;
};

#if defined(__x86_64__)
static long sys4(long nr, long a, long b, long c, long d) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}
__asm__(".globl _start\n_start:\n xor %ebp, %ebp\n and $-16, %rsp\n call entry\n hlt\n");
#elif defined(__aarch64__)
static long sys4(long nr, long a, long b, long c, long d) {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
__asm__(".globl _start\n_start:\n mov x29, #0\n bl entry\n brk #0\n");
#else
#error "x86_64 and aarch64 only"
#endif

void entry(void) __attribute__((noreturn, used));
void entry(void) {
  struct stamp t;
  struct stamp second = {1, 0};
  long fd;
  sys4(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&t, 0, 0);
  fd = sys4(__NR_openat, AT_FDCWD, (long)"t.stamp", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    sys4(__NR_write, fd, (long)&t, sizeof t, 0);
    sys4(__NR_close, fd, 0, 0, 0);
  }
  sys4(__NR_nanosleep, (long)&second, 0, 0, 0);
  for (;;) sys4(__NR_exit, 0, 0, 0, 0);
}

#elif defined(__x86_64__)
__asm__(".globl _start\n_start:\n"
        " pushq $0\n pushq $1\n"  /* struct timespec {1, 0} */
        " mov %rsp, %rdi\n xor %esi, %esi\n mov $35, %eax\n syscall\n"
        " xor %edi, %edi\n mov $60, %eax\n syscall\n");
#elif defined(__aarch64__)
__asm__(".globl _start\n_start:\n"
        " mov x0, #1\n mov x1, #0\n stp x0, x1, [sp, #-16]!\n"
        " mov x0, sp\n mov x1, #0\n mov x8, #101\n svc #0\n"
        " mov x0, #0\n mov x8, #93\n svc #0\n");
#else
#error "x86_64 and aarch64 only"
#endif
