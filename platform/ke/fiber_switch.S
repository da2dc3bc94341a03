// tk_fiber_switch(void** saveStackPointer, void* newStackPointer): pushes the callee-saved
// registers on the running stack, stores the stack pointer through saveStackPointer, loads
// newStackPointer and pops the other fiber's registers; the final ret resumes that fiber where
// it called tk_fiber_switch, or enters tk_fiber_trampoline the first time.
//
// tk_fiber_trampoline: a new fiber's first return address. Its initial frame holds the entry
// function and its argument in callee-saved registers; the trampoline aligns the stack as the
// ABI wants at a call and calls entry(argument), which never returns.

#if defined(__i386__)

  .text
  .globl tk_fiber_switch
  .hidden tk_fiber_switch
  .type tk_fiber_switch, @function
tk_fiber_switch:
  movl 4(%esp), %eax
  movl 8(%esp), %edx
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl %esp, (%eax)
  movl %edx, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size tk_fiber_switch, . - tk_fiber_switch

  .globl tk_fiber_trampoline
  .hidden tk_fiber_trampoline
  .type tk_fiber_trampoline, @function
tk_fiber_trampoline:
  // %esi: entry, %ebx: argument.
  andl $-16, %esp
  subl $12, %esp
  pushl %ebx
  calll *%esi
  ud2
  .size tk_fiber_trampoline, . - tk_fiber_trampoline

#elif defined(__x86_64__)

  .text
  .globl tk_fiber_switch
  .hidden tk_fiber_switch
  .type tk_fiber_switch, @function
tk_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tk_fiber_switch, . - tk_fiber_switch

  .globl tk_fiber_trampoline
  .hidden tk_fiber_trampoline
  .type tk_fiber_trampoline, @function
tk_fiber_trampoline:
  // %r12: entry, %rbx: argument.
  andq $-16, %rsp
  movq %rbx, %rdi
  callq *%r12
  ud2
  .size tk_fiber_trampoline, . - tk_fiber_trampoline

#else
#error "the fiber switch is written for i386 and x86-64 only"
#endif

  .section .note.GNU-stack, "", @progbits
