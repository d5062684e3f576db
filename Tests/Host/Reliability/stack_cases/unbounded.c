/* A tiny image whose stack depth has no bound: recursion, a frame sized at
 * run time, and a call through a pointer nobody names. */
typedef void (*handler)(void);

unsigned char Stack_Mem[1024] __attribute__((aligned(8)));
volatile int sink;

__attribute__((noinline)) int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) void sized_at_run_time(int n) {
    volatile char buf[n];
    buf[0] = 1;
    sink = buf[n - 1];
}

__attribute__((noinline)) void target(void) { sink = 1; }
handler volatile hook = target;

void Reset_Handler(void) {
    for (;;) {
        sink = fib(sink);
        sized_at_run_time(sink);
        hook();
    }
}

void Fault_Handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) const handler __Vectors[16] = {
    (handler)(Stack_Mem + sizeof Stack_Mem), Reset_Handler, Fault_Handler, Fault_Handler,
    Fault_Handler, Fault_Handler, Fault_Handler, 0, 0, 0, 0, 0, 0, 0, 0, Fault_Handler};
