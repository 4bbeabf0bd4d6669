// What the thread sanitizer is told to leave alone, in every program and
// test program (they all link this library). Only libraries built without
// the sanitizer are named: their synchronisation is invisible to it, so it
// takes their own use of shared data for races.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return
        // Qt's memory calls: its atomics and its event loop's locks.
        "called_from_lib:libQt6Core.so.6\n"
        "called_from_lib:libQt6Gui.so.6\n"
        "called_from_lib:libQt6Widgets.so.6\n"
        // GLib, whose main loop runs Qt's event dispatcher here: its mutexes
        // are futexes it waits on itself, not the thread library's.
        "called_from_lib:libglib-2.0.so.0\n"
        // The HTTP library the test server answers with: its pool's workers
        // read inside it what another of them wrote there, handed over by
        // synchronisation compiled into it, which the sanitizer cannot see.
        "called_from_lib:libcpp-httplib.so\n"
        // The count of an exception handed between threads (a future's): the
        // last owner frees it once every other has let go, which the
        // sanitizer cannot see.
        "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
