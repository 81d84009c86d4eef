// GLib keeps one allocation for the life of the process; the leak checker is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
