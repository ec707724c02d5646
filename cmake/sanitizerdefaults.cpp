// Built into every program and test program of a sanitizer build (zpa_sanitizer_defaults in
// cmake/zpa.cmake), so that a test's child processes (the console server, the tools) judge
// the same way as the test itself.

// The ODBC driver manager and the database drivers keep caches for the life of the
// process; the leak checker is told that they are not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\n"
         "leak:libodbcinst.so\n"
         "leak:psqlodbcw.so\n"
         "leak:psqlodbca.so\n"
         "leak:libsqlite3odbc\n"
         "leak:libpq.so\n";
}

// The address sanitizer of this compiler follows the dynamic TLS blocks that __tls_get_addr
// hands out, and its leak check at exit reads them back; with a library loaded by dlopen
// whose TLS lies in the static surplus, it records a bogus block and the leak check itself
// crashes ("Tracer caught signal 11") after the tests passed, depending only on how the
// program happens to be laid out. Without that bookkeeping the check scans the static TLS
// and every thread's stack as before.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}

// The ODBC installer library (which the drivers call to read a data source's settings
// while SQLConnect runs) copies the configuration directory, the same text from ODBCSYSINI
// on every call, into a static buffer before it sets the flag that says the buffer is
// filled. Connects of different slots run in parallel on purpose (a server that does not
// answer must not hold up the others), so those writes of identical bytes meet; they are
// not ours to serialise inside SQLConnect. The installer library stays loaded in sanitizer
// builds, so its frames can always be named.
// The driver manager carries its own copy of that code; its buffer is filled by the first
// environment allocation, which the warehouse makes under its handle lock, before any
// connect (warehouse/qvodbc.cpp). A race reported there is news, not this one.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libodbcinst.so\n";
}
