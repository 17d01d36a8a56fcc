// A login library for the screen locker's tests: its lock function counts
// its calls, which the test reads through lock_calls.
namespace {
int g_calls = 0;
}

extern "C" int lock_calls() { return g_calls; }

#ifndef FAKE_LOGIN_WITHOUT_LOCK
extern "C" void SACLockScreenImmediate() { ++g_calls; }
#endif
