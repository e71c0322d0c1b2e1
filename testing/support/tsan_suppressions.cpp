// Races ThreadSanitizer reports inside uninstrumented system libraries, whose own synchronisation
// it cannot see. Linked into every test of a TSan build; our code stays fully checked.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return
      // Debian's cpp-httplib: memory functions it calls across its worker threads.
      "called_from_lib:libcpp-httplib.so\n"
      // glibc's mktime re-reads the time zone under its internal lock on each call when TZ is
      // unset; libzip calls it for entry times, and manifests are read on several threads.
      "race:tzset_internal\n";
}
