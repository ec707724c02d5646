// The ODBC driver manager and the database drivers keep caches for the life of the
// process; the leak checker of sanitizer builds is told that they are not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libodbc.so\n"
         "leak:libodbcinst.so\n"
         "leak:psqlodbcw.so\n"
         "leak:psqlodbca.so\n"
         "leak:libsqlite3odbc\n"
         "leak:libpq.so\n";
}

// The driver manager's installer library copies the path of its configuration files
// (from ODBCSYSINI: the same text on every call) into a static buffer while SQLConnect
// looks the data source up. Connects of different slots run in parallel on purpose (a
// server that does not answer must not hold up the others), so those writes of identical
// bytes meet; they are not ours to serialise inside SQLConnect.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libodbcinst.so\n";
}
