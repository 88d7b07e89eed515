// libvips works on threads of its own, from a library loaded with dlopen: the leak checker's walk
// of such a thread's dynamic TLS crashes with this toolchain's runtime at exit, so that walk is
// left out here (the leak check itself stays on).
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
