/* The code of a login's path (LOGIN_PATH, src/util/login_path.h) at one place in the
   program, before the rest of its code: the hot section the compiler made of it, and
   the library templates it instantiates for the connection process's arena (strings
   and vectors of polymorphic allocators) and for its callbacks. It starts on a 64 KiB
   boundary, the span the kernel maps around a fault in code, so that what fits in that
   span comes in at one fault. Added to the linker's own script, which keeps every
   other section where it was. */
SECTIONS
{
  .text.login ALIGN(0x10000) :
  {
    *(.text.hot .text.hot.*)
    *(.text.*3pmr21polymorphic_allocator*)
    *(.text._ZNSt17_Function_handler*)
  }
}
INSERT BEFORE .text;
