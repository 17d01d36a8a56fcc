// Stand-ins for the desktop bundle, as the stream and daemon launchers see
// it. The entry says that it ran and returns the number in
// VSKR_STREAM_TEST_RESULT, so a test can tell the entry's result from the
// launcher's own exit codes.

#include <cstdio>
#include <cstdlib>

#if defined(STREAM_ENTRY) || defined(STREAM_LAZY)

#if defined(STREAM_LAZY)
// Defined nowhere: only lazy binding lets this bundle load.
extern "C" int vskr_stream_test_unresolved();
#endif

extern "C" __attribute__((visibility("default"))) int VSKRStream() {
  std::fputs("entry called\n", stdout);
  std::fflush(stdout);
  const char* result = std::getenv("VSKR_STREAM_TEST_RESULT");
#if defined(STREAM_LAZY)
  // Never taken by the tests: the call is only there to keep the import.
  if (!result) return vskr_stream_test_unresolved();
#endif
  return result ? std::atoi(result) : 0;
}

#elif defined(DAEMON_ENTRY)

extern "C" __attribute__((visibility("default"))) int VSKRDaemon() {
  std::fputs("entry called\n", stdout);
  std::fflush(stdout);
  const char* result = std::getenv("VSKR_STREAM_TEST_RESULT");
  return result ? std::atoi(result) : 0;
}

#else

// A bundle that exports something, but not the stream entry: the daemon's,
// returning 0.
extern "C" __attribute__((visibility("default"))) int VSKRDaemon() { return 0; }

#endif
