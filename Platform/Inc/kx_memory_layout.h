// The firmware's fixed RAM reservations. The startup module reserves them;
// the host platform sizes its simulated heap like the firmware's.
// Macros, because the startup module's assembler equates need them as text.
#pragma once

#define KX_STACK_BYTES 0x1130  // 4400: the main stack, Stack_Mem
#define KX_HEAP_BYTES 0x2500   // 9472: the C library's heap, Heap_Mem

#define KX_STRINGIFY_(x) #x
#define KX_STRINGIFY(x) KX_STRINGIFY_(x)
