/* The code of a login's path (LOGIN_PATH, src/util/login_path.h) at one place in the
   program, before the rest of its code: the hot section the compiler made of it, and
   the library code it instantiates (for the connection process's arena and its
   callbacks) with the program's functions in sections of their own. It starts on a 64 KiB
   boundary, the span the kernel maps around a fault in code, so that what fits in that
   span comes in at one fault. Added to the linker's own script, which keeps every
   other section where it was. */
SECTIONS
{
  .text.login ALIGN(0x10000) :
  {
    /* First what every plain login runs, then (below) what only one kind of login
       adds: a password file's check. */
    EXCLUDE_FILE(*htpasswd.cpp.o *password_hash.cpp.o *trusted_file.cpp.o) *(.text.hot .text.hot.*)
    /* The standard library's strings, vectors and maps of the arena's allocator. */
    *(.text._ZNSt*3pmr21polymorphic_allocator* .text._ZNKSt*3pmr21polymorphic_allocator*)
    *(.text._ZSt*3pmr21polymorphic_allocator*)
    /* The callbacks the path hands on, and the destructors of what it builds. */
    *(.text._ZNSt17_Function_handler*15serveConnection* .text._ZNSt17_Function_handler*10serveLogin*)
    *(.text._ZNSt17_Function_handler*14negotiateLogin*)
    *(.text._ZN11AuthVerdictD* .text._ZN10LaunchPlanD*)
    *(.text.hot .text.hot.*)
  }
}
INSERT BEFORE .text;
