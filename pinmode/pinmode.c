// SPDX-License-Identifier: GPL-2.0
/*
 * pinmode: switches two pin-multiplexing fields of the MT7628 system-control block so
 * that their pads serve as general-purpose I/O, logs what it did and stays loaded.
 *
 * Only a MIPS build touches the registers; on any other architecture the physical
 * addresses mean something else (0x1000003C is plain RAM on x86), so init refuses there.
 */
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/printk.h>

#include "pinmode_regs.h"

#ifdef CONFIG_MIPS
static u32 pinmode_read(void __iomem *reg)
{
	u32 v;

	mb();
	v = readl(reg);
	mb();
	return v;
}

static void pinmode_write(u32 v, void __iomem *reg)
{
	mb();
	writel(v, reg);
	mb();
}

static int __init pinmode_init(void)
{
	void __iomem *base = ioremap(PINMODE_SYSCTL_BASE, PINMODE_SYSCTL_SIZE);
	u32 v;

	if (!base)
		return -ENOMEM;

	v = pinmode_read(base + PINMODE_AGPIO_CFG);
	pr_info(PINMODE_AGPIO_READ_FMT, v);
	v = pinmode_agpio_value(v);
	pr_info(PINMODE_AGPIO_WRITE_FMT, v);
	pinmode_write(v, base + PINMODE_AGPIO_CFG);

	v = pinmode_read(base + PINMODE_GPIO2_MODE);
	pr_info(PINMODE_GPIO2_READ_FMT, v);
	v = pinmode_gpio2_value(v);
	pr_info(PINMODE_GPIO2_WRITE_FMT, v);
	pinmode_write(v, base + PINMODE_GPIO2_MODE);

	pr_info(PINMODE_ENABLED_MSG);
	iounmap(base);
	return 0;
}
#else
static int __init pinmode_init(void)
{
	return -ENODEV;
}
#endif

/* Nothing to undo: the registers keep the values set at init. */
static void __exit pinmode_exit(void)
{
}

module_init(pinmode_init);
module_exit(pinmode_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Switches the MT7628 AGPIO and GPIO2 pads to general-purpose I/O");
