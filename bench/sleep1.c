/* A service that stays alive for one second so that every service of a large
 * manifest runs at the same time. No C library: nanosleep({1, 0}), exit(0).
 *
 * Build: gcc -static -nostdlib -fno-pie -no-pie -O2 sleep1.c
 */

#if defined(__x86_64__)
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
