/* The cheapest possible service: no C library, no startup code.
 *
 *   default        exit(0) at once
 *   -DSTAMP        append the CLOCK_MONOTONIC start time ({int64 sec, int64
 *                  nsec}) to ./t.stamp, then exit(0); read by first_start,
 *                  and by run.sh to count the services that really ran
 *   -DSLEEP1       sleep one second before exit(0), so that every service of
 *                  a large manifest is alive at once (combines with STAMP)
 *   -DEXEC_ARG     execve(argv[1], argv + 1, envp): lets xargs run a program
 *                  named on its input without a shell in between
 *
 * Build: gcc -static -nostdlib -fno-pie -no-pie -O2 [-DSTAMP] [-DSLEEP1] exit0.c
 */

#if defined(STAMP) || defined(SLEEP1)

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
#if defined(STAMP)
  struct stamp t;
  long fd;
  sys4(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&t, 0, 0);
  fd = sys4(__NR_openat, AT_FDCWD, (long)"t.stamp", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    sys4(__NR_write, fd, (long)&t, sizeof t, 0);
    sys4(__NR_close, fd, 0, 0, 0);
  }
#endif
#if defined(SLEEP1)
  struct stamp second = {1, 0};
  sys4(__NR_nanosleep, (long)&second, 0, 0, 0);
#endif
  for (;;) sys4(__NR_exit, 0, 0, 0, 0);
}

#elif defined(EXEC_ARG)

#if defined(__x86_64__)
__asm__(
    ".globl _start\n_start:\n"
    " mov (%rsp), %rcx\n"          /* argc */
    " mov 16(%rsp), %rdi\n"        /* argv[1] */
    " lea 16(%rsp), %rsi\n"        /* argv + 1 */
    " lea 16(%rsp,%rcx,8), %rdx\n" /* envp = argv + argc + 1 */
    " mov $59, %eax\n syscall\n"
    " mov $127, %edi\n mov $60, %eax\n syscall\n");
#elif defined(__aarch64__)
__asm__(
    ".globl _start\n_start:\n"
    " ldr x3, [sp]\n"
    " ldr x0, [sp, #16]\n"
    " add x1, sp, #16\n"
    " add x2, sp, x3, lsl #3\n"
    " add x2, x2, #16\n"
    " mov x8, #221\n svc #0\n"
    " mov x0, #127\n mov x8, #93\n svc #0\n");
#else
#error "x86_64 and aarch64 only"
#endif

#else

#if defined(__x86_64__)
__asm__(".globl _start\n_start:\n xor %edi, %edi\n mov $60, %eax\n syscall\n");
#elif defined(__aarch64__)
__asm__(".globl _start\n_start:\n mov x0, #0\n mov x8, #93\n svc #0\n");
#else
#error "x86_64 and aarch64 only"
#endif

#endif
