/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Register logic of the pin-mode module, kept apart from the kernel glue so that host
 * tests include it as well: the two values written into the MT7628 system-control block
 * and the kernel log lines that report them.
 */
#ifndef PINMODE_REGS_H
#define PINMODE_REGS_H

#ifdef __KERNEL__
#include <linux/types.h>
typedef u32 pinmode_u32;
#else
#include <stdint.h>
typedef uint32_t pinmode_u32;
#endif

/* The system-control block: physical base, the span mapped, the two registers' offsets. */
#define PINMODE_SYSCTL_BASE 0x10000000UL
#define PINMODE_SYSCTL_SIZE 0x100UL
#define PINMODE_AGPIO_CFG 0x3CUL
#define PINMODE_GPIO2_MODE 0x64UL

/* The log lines, at informational level, values in lower-case hex without prefix. */
#define PINMODE_AGPIO_READ_FMT "agpio: read val=%x\n"
#define PINMODE_AGPIO_WRITE_FMT "agpio: write val=%x\n"
#define PINMODE_GPIO2_READ_FMT "gpio2: read val=%x\n"
#define PINMODE_GPIO2_WRITE_FMT "gpio2: write val=%x\n"
#define PINMODE_ENABLED_MSG "pinmode: enabled\n"

/* AGPIO configuration: bits 17 to 20 set, every other bit kept. */
static inline pinmode_u32 pinmode_agpio_value(pinmode_u32 v)
{
	return v | 0x001E0000U;
}

/* GPIO2 mode: the field of bits 9 and 8 becomes binary 01, every other bit kept. */
static inline pinmode_u32 pinmode_gpio2_value(pinmode_u32 v)
{
	return (v & 0xFFFFFCFFU) | 0x00000100U;
}

#endif /* PINMODE_REGS_H */
