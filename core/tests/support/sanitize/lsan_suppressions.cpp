// Linked into every test program of a sanitizer build (-DTOLVET_SANITIZE=ON): LeakSanitizer reads
// these at start-up. Each names a system library that keeps allocations for the life of the
// process on purpose; leaks that pass through our own code only are never listed here.
//  - libsecret and the GLib it runs on keep their types, main context and D-Bus connection.
//  - fontconfig keeps its loaded configuration and the patterns of the fonts it matched, which
//    Cairo caches for the process (the test documents are drawn with Cairo's toy font faces);
//    they are freed only by FcFini, which nothing in a running program calls.
//  - JavaScriptCore, under the window's web view, keeps the global object of each page's script
//    context and the atom strings it interns for the life of the process; WebKit never tears its
//    virtual machine down before exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsecret-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
