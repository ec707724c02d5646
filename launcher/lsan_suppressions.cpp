// Sanitizer builds only: the ODBC driver manager and the database drivers keep caches for
// the life of the process; the leak checker is told that they are not the server's.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\n"
         "leak:libodbcinst.so\n"
         "leak:psqlodbcw.so\n"
         "leak:psqlodbca.so\n"
         "leak:libsqlite3odbc\n"
         "leak:libpq.so\n";
}
