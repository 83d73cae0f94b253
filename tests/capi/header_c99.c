/* The public header as a C99 program sees it, with every warning an error: opens a list and
 * checks what it says against what its file holds. */
#include <gopscan/gopscan.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    gopscan_list* list = NULL;
    gopscan_location location;
    gopscan_sequence_header header;
    if (argc != 2 || strcmp(gopscan_version(), "") == 0) return 2;
    if (gopscan_list_open(argv[1], &list) != GOPSCAN_OK) {
        fprintf(stderr, "%s\n", gopscan_error_message());
        return 1;
    }
    header.size = sizeof header;
    /* tests/data/expected/mpeg2_open.m2v.gl: 43 frames in 4 entries, 704x480. */
    if (gopscan_list_total_frames(list) != 43 || gopscan_list_entry_count(list) != 4 ||
        gopscan_list_locate(list, 42, &location) != GOPSCAN_OK || location.entry != 2 ||
        location.skip != 12 || gopscan_list_sequence_header(list, 0, &header) != GOPSCAN_OK ||
        header.horizontal_size_value != 704) {
        gopscan_list_close(list);
        return 1;
    }
    gopscan_list_close(list);
    return 0;
}
