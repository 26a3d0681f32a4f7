/* The code of a login's path (LOGIN_PATH, src/util/login_path.h) at one place in the
   program, before the rest of its code: the hot section the compiler made of it, and
   the library templates it instantiates for the connection process's arena (strings
   and vectors of polymorphic allocators) and for its callbacks. Added to the linker's
   own script, which keeps every other section where it was. */
SECTIONS
{
  .text.login :
  {
    *(.text.hot .text.hot.*)
    *(.text.*3pmr21polymorphic_allocator*)
    *(.text._ZNSt17_Function_handler*)
  }
}
INSERT BEFORE .text;
