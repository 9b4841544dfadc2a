// The faulting functions of fault_funcs.S and the addresses of their
// faulting instructions.
#pragma once

#include <stdint.h>

extern "C" {
uint64_t ex_read_at(const void *p);
void ex_write_at(void *p);
// Raises the same CPU divide error for b == 0 and for INT_MIN / -1, whose quotient 2147483648 does
// not fit in an int.
int ex_idiv32(int a, int b);
unsigned ex_div32(unsigned a, unsigned b);
long ex_idiv64_mem(long a, const long *b);  // divides by b[1]
long ex_idiv64_r9(long a, long b);
double ex_divsd(double a, double b);
double ex_mulsd(double a, double b);
double ex_addsd(double a, double b);
double ex_sqrtsd(double a);
void ex_x87_stack_overflow();
void ex_ud2();
void ex_hlt();
void ex_cli();
void ex_int3();
void ex_single_step();
uint32_t ex_misaligned_read(const void *p);

// Declared as arrays so that each name decays to its code address, which tests compare with
// ExceptionAddress; the bytes behind it are never read.
extern char ex_read_at_insn[], ex_write_at_insn[], ex_idiv32_insn[], ex_div32_insn[], ex_idiv64_mem_insn[],
    ex_idiv64_r9_insn[], ex_divsd_insn[], ex_mulsd_insn[], ex_addsd_insn[], ex_sqrtsd_insn[],
    ex_x87_stack_overflow_insn[], ex_ud2_insn[], ex_hlt_insn[], ex_cli_insn[], ex_int3_insn[],
    ex_single_step_insn[], ex_misaligned_read_insn[];
}
