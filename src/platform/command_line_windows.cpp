// Wildcard expansion of a Windows program's arguments, linked into the programs that take any
// number of file names.
//
// The mingw-w64 runtime reads this switch before main: on, it expands '*' and '?' in the
// arguments into the matching file names, as a POSIX shell does before the program starts, and
// passes a pattern that matches nothing on as typed.
extern "C" {
int _dowildcard = -1;
}
