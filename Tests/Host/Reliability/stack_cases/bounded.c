/* A tiny image whose deepest paths are known from the compiler's own
 * figures: reset -> middle -> leaf, and SysTick -> leaf. */
typedef void (*handler)(void);

unsigned char Stack_Mem[1024] __attribute__((aligned(8)));
volatile int sink;

__attribute__((noinline)) int leaf(int x) {
    volatile int buf[10];
    buf[x & 7] = x;
    return buf[(x + 1) & 7];
}

__attribute__((noinline)) int middle(int x) {
    volatile int buf[20];
    buf[x & 15] = leaf(x);
    return buf[3] + leaf(x + 1);
}

void Reset_Handler(void) {
    for (;;) sink = middle(sink);
}

void SysTick_Handler(void) { sink = leaf(sink); }

void Fault_Handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) const handler __Vectors[16] = {
    (handler)(Stack_Mem + sizeof Stack_Mem), Reset_Handler, Fault_Handler, Fault_Handler,
    Fault_Handler, Fault_Handler, Fault_Handler, 0, 0, 0, 0, 0, 0, 0, 0, SysTick_Handler};
