// Linked into every test program of a sanitizer build (-DTOLVET_SANITIZE=ON): LeakSanitizer reads
// these at start-up. libsecret and the GLib it runs on keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsecret-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n";
}
