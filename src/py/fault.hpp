// Forced failures for the test build.
//
// The engine reports its errors as values, so the only C++ exceptions that
// can reach the binding are the rare ones (an allocation that fails, a
// library throwing): too rare to meet in a test. A build with TARNWIK_TESTS
// lets a test make one call site throw on demand, by naming it in the
// environment variable TARNWIK_INJECT_FAULT as "SITE:KIND" (KIND bad_alloc,
// runtime_error or other; SITE open, geocode, geocode_many or reverse), and
// shows that the binding turns it into a Python exception instead of
// terminating the interpreter. Release builds compile the call to nothing.
#pragma once

namespace tarnwik::py {

#ifdef TARNWIK_FAULT_HOOK
// Throws the exception named for `site`, if any. Safe without the
// interpreter lock (it only reads the environment).
void inject_fault(const char* site);
#else
inline void inject_fault(const char*) {}
#endif

}  // namespace tarnwik::py
