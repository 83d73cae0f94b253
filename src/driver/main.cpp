// gopscan: writes a GOP list beside every MPEG-1 or MPEG-2 video file named on its command line.
#include <new>

#include "driver/process_file.h"

int main(int argc, char** argv) {
    try {
        return gopscan::run(argc, argv);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
