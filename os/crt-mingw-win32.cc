// Start-up settings of the MinGW-w64 runtime library, linked into quindo.exe
// only when it is built with MinGW (Visual Studio's runtime has no such
// setting and expands no wildcards unless setargv.obj is linked).

// No wildcard expansion by the runtime library's start-up: its argv is not
// used, and expanding would only cost file-system reads.
extern "C" int _dowildcard;
int _dowildcard = 0;
