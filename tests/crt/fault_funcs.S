// Deliberately faulting instructions, each in a function with unwind
// information so that an exception thrown at the fault unwinds to the caller.
  .text
.macro FUNC name
  .globl \name
  .type \name, @function
  .p2align 4
\name:
  .cfi_startproc
.endm
.macro ENDF name
  .cfi_endproc
  .size \name, .-\name
.endm
.macro AT label
  .globl \label
\label:
.endm

// uint64_t ex_read_at(const void *p)
FUNC ex_read_at
AT ex_read_at_insn
  movq (%rdi), %rax
  ret
ENDF ex_read_at

// void ex_write_at(void *p)
FUNC ex_write_at
AT ex_write_at_insn
  movq $1, (%rdi)
  ret
ENDF ex_write_at

// int ex_idiv32(int a, int b)
FUNC ex_idiv32
  movl %edi, %eax
  cltd
AT ex_idiv32_insn
  idivl %esi
  ret
ENDF ex_idiv32

// unsigned ex_div32(unsigned a, unsigned b)
FUNC ex_div32
  movl %edi, %eax
  xorl %edx, %edx
AT ex_div32_insn
  divl %esi
  ret
ENDF ex_div32

// long ex_idiv64_mem(long a, const long *b)
FUNC ex_idiv64_mem
  movq %rdi, %rax
  cqto
AT ex_idiv64_mem_insn
  idivq 8(%rsi)
  ret
ENDF ex_idiv64_mem

// long ex_idiv64_r9(long a, long b)
FUNC ex_idiv64_r9
  movq %rsi, %r9
  movq %rdi, %rax
  cqto
AT ex_idiv64_r9_insn
  idivq %r9
  ret
ENDF ex_idiv64_r9

// double ex_divsd(double a, double b), ex_mulsd, ex_addsd; double ex_sqrtsd(double a)
FUNC ex_divsd
AT ex_divsd_insn
  divsd %xmm1, %xmm0
  ret
ENDF ex_divsd

FUNC ex_mulsd
AT ex_mulsd_insn
  mulsd %xmm1, %xmm0
  ret
ENDF ex_mulsd

FUNC ex_addsd
AT ex_addsd_insn
  addsd %xmm1, %xmm0
  ret
ENDF ex_addsd

FUNC ex_sqrtsd
AT ex_sqrtsd_insn
  sqrtsd %xmm0, %xmm0
  ret
ENDF ex_sqrtsd

// void ex_x87_stack_overflow(void): unmasks the x87 invalid-operation trap
// and pushes a ninth value; the trap arrives at the next x87 instruction.
FUNC ex_x87_stack_overflow
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  fninit
  fnstcw (%rsp)
  andw $0xFFFE, (%rsp)
  fldcw (%rsp)
  fld1
  fld1
  fld1
  fld1
  fld1
  fld1
  fld1
  fld1
  fld1
AT ex_x87_stack_overflow_insn
  fwait
  fninit
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  ret
ENDF ex_x87_stack_overflow

FUNC ex_ud2
AT ex_ud2_insn
  ud2
  ret
ENDF ex_ud2

FUNC ex_hlt
AT ex_hlt_insn
  hlt
  ret
ENDF ex_hlt

FUNC ex_cli
AT ex_cli_insn
  cli
  ret
ENDF ex_cli

FUNC ex_int3
AT ex_int3_insn
  int3
  ret
ENDF ex_int3

// Sets the trace flag: the trap comes after the instruction behind popfq.
FUNC ex_single_step
  pushfq
  .cfi_adjust_cfa_offset 8
  orq $0x100, (%rsp)
  popfq
  .cfi_adjust_cfa_offset -8
  nop
AT ex_single_step_insn
  nop
  pushfq
  .cfi_adjust_cfa_offset 8
  andq $~0x100, (%rsp)
  popfq
  .cfi_adjust_cfa_offset -8
  ret
ENDF ex_single_step

// uint32_t ex_misaligned_read(const void *p): with the alignment check on.
FUNC ex_misaligned_read
  pushfq
  .cfi_adjust_cfa_offset 8
  orq $0x40000, (%rsp)
  popfq
  .cfi_adjust_cfa_offset -8
AT ex_misaligned_read_insn
  movl (%rdi), %eax
  pushfq
  .cfi_adjust_cfa_offset 8
  andq $~0x40000, (%rsp)
  popfq
  .cfi_adjust_cfa_offset -8
  ret
ENDF ex_misaligned_read

  .section .note.GNU-stack,"",@progbits
