// gopscan: writes a GOP list beside every MPEG-1 or MPEG-2 video file named on its command line.
#include <new>

#include "driver/process_file.h"

#ifdef _WIN32
// Asks the Windows runtime to expand '*' and '?' in the arguments into the matching file names,
// as a POSIX shell does before the program starts.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
    try {
        return gopscan::run(argc, argv);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
