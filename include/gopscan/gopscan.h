/* gopscan: index MPEG-1 and MPEG-2 video, read GOP lists, and get decoded frames by number.
 *
 * Conventions:
 * - Every function that can fail returns a gopscan_result: GOPSCAN_OK (0) or a negative code.
 *   After a failure, gopscan_error_message() on the same thread says what went wrong; the
 *   library never prints and never exits.
 * - Handles are opaque and closed by their own function; closing NULL does nothing.
 * - A struct whose first member is `size` may grow at its end in later versions: set `size` to
 *   sizeof the struct before passing it (the *_default_settings functions do so). The library
 *   reads and fills only the first `size` bytes, so a program built against an older header
 *   keeps working: a member its struct does not reach takes its default. Members added since
 *   1.2 have 0 as their default, so a zero-filled struct with `size` set means what it did.
 * - gopscan_entry and gopscan_location, which the caller only receives, may grow at their end
 *   too, without a `size` member: gopscan_list_entry and gopscan_list_locate are macros that pass
 *   sizeof the struct as the caller's header declares it to the *_sized function, which fills
 *   that many bytes at most. The functions of the macros' names stay in the library for programs
 *   built before 1.2 and fill the members of 1.0, as they always did.
 * - Every member lies where the C ABI puts it. Padding between members is never more than the
 *   4 bytes an ABI that aligns 64-bit members to 8 bytes puts in front of one (all but 32-bit x86
 *   System V do); the structs mark where 64-bit ABIs have them. Named `reserved_*` members fill
 *   what every ABI would pad alike. The library zero-fills both in what it fills.
 * - Flags (yes or no) are int32_t: 0 or 1 when the library fills them, any nonzero value for yes
 *   when the caller sets them.
 * - Threads: different handles are independent (the library holds no state that they share),
 *   and each thread has its own last error. A list handle only answers questions once opened, so
 *   any number of threads may call its functions at once; so may they call
 *   gopscan_frames_info. gopscan_frames_get is for one thread at a time on a frame source: a
 *   call while another thread is inside one on the same source returns GOPSCAN_ERROR_BUSY and
 *   changes nothing, so that the mistake shows instead of corrupting the source. Closing a
 *   handle while another thread still uses it is the caller's error and is not detected.
 * - Frames are numbered in display order from 0, as the lists count them.
 */
#ifndef GOPSCAN_GOPSCAN_H
#define GOPSCAN_GOPSCAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(GOPSCAN_SHARED_BUILD)
#define GOPSCAN_API __declspec(dllexport)
#elif defined(__GNUC__)
#define GOPSCAN_API __attribute__((visibility("default")))
#else
#define GOPSCAN_API
#endif

/* The API's version. The shared library's SONAME carries the major number. */
#define GOPSCAN_API_VERSION_MAJOR 1
#define GOPSCAN_API_VERSION_MINOR 2

/* The library's version, as the programs print it ("1.0.0"). */
GOPSCAN_API const char* gopscan_version(void);

/* ---- Results ---------------------------------------------------------------------------- */

typedef enum gopscan_result {
    GOPSCAN_OK = 0,
    GOPSCAN_ERROR_ARGUMENT = -1,  /* a null pointer, a struct size too small, a bad index */
    GOPSCAN_ERROR_IO = -2,        /* a file can't be opened, read or written: see
                                     gopscan_error_system() */
    GOPSCAN_ERROR_INDEX = -3,     /* the input can't be indexed: see gopscan_error_step() */
    GOPSCAN_ERROR_CANCELLED = -4, /* the progress callback asked to stop */
    GOPSCAN_ERROR_LIST = -5,      /* the list is damaged or belongs to another input */
    GOPSCAN_ERROR_RANGE = -6,     /* no such frame */
    GOPSCAN_ERROR_MISMATCH = -7,  /* the stream does not count as its list says */
    GOPSCAN_ERROR_DECODE = -8,    /* the decoder could not give the frame */
    GOPSCAN_ERROR_MEMORY = -9,
    GOPSCAN_ERROR_UNSUPPORTED = -10, /* this library was built without the frame source */
    GOPSCAN_ERROR_BUSY = -11         /* another thread is inside a call on the same frame source */
} gopscan_result;

/* A short fixed name of a result code ("ok", "io", ...); never NULL. */
GOPSCAN_API const char* gopscan_result_name(gopscan_result result);

/* The message of the last failed call on this thread, "" when none failed. For
 * GOPSCAN_ERROR_INDEX and GOPSCAN_ERROR_CANCELLED it is exactly what the gopscan tool writes
 * for the failure: the failing step, then a tab and the input's path on the next line. For
 * GOPSCAN_ERROR_IO it names the path and the cause ("PATH: does not exist", "PATH: is a
 * directory", "PATH: is not seekable (a pipe or FIFO)", "PATH: can't be opened: too many open
 * files", "PATH: cannot write the list: read-only file system", ...), in English whatever the
 * locale. Valid until the next call into the library on this thread. */
GOPSCAN_API const char* gopscan_error_message(void);

/* For GOPSCAN_ERROR_IO, the system's error number (errno) behind the failure, 0 when there
 * is none or it is not known; 0 for every other result. */
GOPSCAN_API int gopscan_error_system(void);

/* For GOPSCAN_ERROR_INDEX, the step that failed as the tool's messages name it
 * ("check_suffix", "open_video_stream", "sequence_start_code", "read_sequence_header",
 * "picture_start_code", "read_picture_header", "new_gop_list"); "" otherwise. */
GOPSCAN_API const char* gopscan_error_step(void);

/* ---- Lists ------------------------------------------------------------------------------ */

typedef struct gopscan_list gopscan_list;

/* One row of a list: where to decode a group from and which display frames it holds. Later
 * versions may add members at its end (see gopscan_list_entry). */
typedef struct gopscan_entry {
    int64_t offset;          /* stream position to start decoding the group at */
    int64_t first_frame;     /* display number of its first frame */
    int64_t frame_count;     /* negative for a cut-off last group */
    int32_t sequence_header; /* index of the sequence header that governs it */
} gopscan_entry;

/* A sequence header with its extensions, as the list keeps it. Sizes, bit rate and VBV size
 * hold the extension's high bits added in; matrices are in the order transmitted (zigzag). */
typedef struct gopscan_sequence_header {
    size_t size;
    int32_t horizontal_size_value;
    int32_t vertical_size_value;
    int32_t aligned_width;
    int32_t aligned_height;
    int32_t aspect_ratio_information;
    int32_t frame_rate_code;
    int32_t bit_rate_value;
    int32_t vbv_buffer_size_value;
    int32_t constrained_parameters_flag;
    int32_t load_intra_quantiser_matrix;
    uint16_t intra_quantiser_matrix[64];
    int32_t load_non_intra_quantiser_matrix;
    uint16_t non_intra_quantiser_matrix[64];
    int32_t has_sequence_extension;
    int32_t profile_and_level_indication;
    int32_t progressive_sequence;
    int32_t chroma_format;
    int32_t low_delay;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
    int32_t has_sequence_display_extension;
    int32_t video_format;
    int32_t colour_description;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t display_horizontal_size;
    int32_t display_vertical_size;
    int32_t has_sequence_scalable_extension;
    int32_t scalable_mode;
    int32_t layer_id;
    int32_t lower_layer_prediction_horizontal_size;
    int32_t lower_layer_prediction_vertical_size;
    int32_t horizontal_subsampling_factor_m;
    int32_t horizontal_subsampling_factor_n;
    int32_t vertical_subsampling_factor_m;
    int32_t vertical_subsampling_factor_n;
    int32_t picture_mux_enable;
    int32_t mux_to_progressive_sequence;
    int32_t picture_mux_order;
    int32_t picture_mux_factor;
} gopscan_sequence_header;

/* Where decoding must start for a display frame, and how many decoded frames to drop. Later
 * versions may add members at its end (see gopscan_list_locate). */
typedef struct gopscan_location {
    int64_t entry;
    int64_t offset;
    int64_t first_frame;
    int64_t skip;
} gopscan_location;

/* Opens a list file, or the bytes of one (copied), with gldump's checks: the signature and
 * version, rows and records that fill the bytes exactly, sequence header indexes that exist,
 * entries that tile the frame numbers. GOPSCAN_ERROR_LIST says what is wrong and at which
 * byte; GOPSCAN_ERROR_IO that the file can't be read. */
GOPSCAN_API gopscan_result gopscan_list_open(const char* path, gopscan_list** list);
GOPSCAN_API gopscan_result gopscan_list_open_bytes(const uint8_t* data, size_t size,
                                                   gopscan_list** list);
GOPSCAN_API void gopscan_list_close(gopscan_list* list);

GOPSCAN_API int64_t gopscan_list_stream_size(const gopscan_list* list);
GOPSCAN_API int64_t gopscan_list_total_frames(const gopscan_list* list);
GOPSCAN_API int64_t gopscan_list_entry_count(const gopscan_list* list);
GOPSCAN_API int64_t gopscan_list_sequence_header_count(const gopscan_list* list);

/* Since 1.2. Fills the first entry_size bytes of *entry, which must reach at least to the end
 * of `sequence_header`; GOPSCAN_ERROR_ARGUMENT for no such entry. */
GOPSCAN_API gopscan_result gopscan_list_entry_sized(const gopscan_list* list, int64_t index,
                                                    gopscan_entry* entry, size_t entry_size);
/* The entry at `index`, 0 to entry_count - 1. A macro since 1.2, over gopscan_list_entry_sized
 * with the size of the caller's gopscan_entry; the function of that name, for programs built
 * before, fills the members of 1.0. */
GOPSCAN_API gopscan_result(gopscan_list_entry)(const gopscan_list* list, int64_t index,
                                               gopscan_entry* entry);
#define gopscan_list_entry(list, index, entry) \
    gopscan_list_entry_sized((list), (index), (entry), sizeof(gopscan_entry))
/* Fills the first header->size bytes of the struct (at least up to the `size` member). */
GOPSCAN_API gopscan_result gopscan_list_sequence_header(const gopscan_list* list, int64_t index,
                                                        gopscan_sequence_header* header);
/* Since 1.2. Fills the first location_size bytes of *location, which must reach at least to the
 * end of `skip`. GOPSCAN_ERROR_RANGE when `frame` is outside 0 to total_frames - 1. */
GOPSCAN_API gopscan_result gopscan_list_locate_sized(const gopscan_list* list, int64_t frame,
                                                     gopscan_location* location,
                                                     size_t location_size);
/* A macro since 1.2, over gopscan_list_locate_sized with the size of the caller's
 * gopscan_location; the function of that name, for programs built before, fills the members of
 * 1.0. */
GOPSCAN_API gopscan_result(gopscan_list_locate)(const gopscan_list* list, int64_t frame,
                                                gopscan_location* location);
#define gopscan_list_locate(list, frame, location) \
    gopscan_list_locate_sized((list), (frame), (location), sizeof(gopscan_location))

/* The list file's bytes, as gopscan writes them; owned by the list, valid while it is open. */
GOPSCAN_API const uint8_t* gopscan_list_bytes(const gopscan_list* list, size_t* size);

/* Writes the list file to `path`, replacing a file of that name only once the whole list is
 * written: a failure leaves no partial list and an existing one unchanged. GOPSCAN_ERROR_IO
 * with the cause when it can't be written. */
GOPSCAN_API gopscan_result gopscan_list_write(const gopscan_list* list, const char* path);

/* The name gopscan gives the list of `input`: the input's name with its last suffix replaced
 * by ".gl". Writes at most `size` bytes with the terminating zero to `buffer` (which may be
 * NULL when `size` is 0) and returns the name's length without it, as snprintf does. */
GOPSCAN_API size_t gopscan_list_name(const char* input, char* buffer, size_t size);

/* ---- Indexing --------------------------------------------------------------------------- */

/* Called with each whole percentage of the scan as it changes; return nonzero to cancel. */
typedef int (*gopscan_progress_callback)(void* user, int percent);

/* What gopscan_index_settings.chain and gopscan_frame_settings.chain take. */
enum {
    GOPSCAN_CHAIN_STORED = 0, /* as the stored setting "file" says */
    GOPSCAN_CHAIN_FOLLOW = 1, /* follow numbered continuation files, as "file" 1 does */
    GOPSCAN_CHAIN_SINGLE = 2  /* each path is one file, as any other "file" does */
};

typedef struct gopscan_index_settings {
    size_t size;
    gopscan_progress_callback progress; /* NULL: no progress */
    void* progress_user;
    /* Since 1.2. The probe window in bytes for this call, 1 to 2^31 - 1, in place of the stored
     * setting "limit"; 0: the stored setting. Negative is GOPSCAN_ERROR_ARGUMENT. */
    int32_t probe_window;
    /* Since 1.2. A GOPSCAN_CHAIN_* value: whether numbered continuation files are followed for
     * this call, in place of the stored setting "file". */
    int32_t chain;
} gopscan_index_settings;

GOPSCAN_API void gopscan_index_default_settings(gopscan_index_settings* settings);

/* Indexes `input` as the gopscan tool does: the same choice of source, the same settings
 * (limit, file) read from the same place unless `settings` gives them, the same list bytes.
 * `settings` may be NULL.
 * gopscan_index returns the list in memory; gopscan_index_to_file writes it to `list_path`
 * (NULL: beside the input, named as the tool names it), replacing a file only once the whole
 * list is written. An input with a known suffix that does not exist, is a directory or a pipe,
 * or can't be opened is GOPSCAN_ERROR_IO (step "open_video_stream") with the cause, where the
 * tool says "failed on open_video_stream()"; a list that can't be written is GOPSCAN_ERROR_IO
 * (step "write_gop_list") with the cause. */
GOPSCAN_API gopscan_result gopscan_index(const char* input, const gopscan_index_settings* settings,
                                         gopscan_list** list);
GOPSCAN_API gopscan_result gopscan_index_to_file(const char* input, const char* list_path,
                                                 const gopscan_index_settings* settings);

/* ---- Frames ----------------------------------------------------------------------------- */

typedef struct gopscan_frames gopscan_frames;

typedef struct gopscan_frame_settings {
    size_t size;
    const char* list_path;      /* NULL or "": the input's list as the tool names it */
    int32_t index_missing_list; /* nonzero: index the input and write its list when missing */
    int32_t threads;            /* decoder threads, 1 to 64; 1 decodes on the caller's thread */
    int64_t cache_bytes;        /* decoded frames kept for stepping back; negative: a default */
    /* Since 1.1. What a frame the decoder gives no picture for becomes: GOPSCAN_MISSING_ERROR
     * (GOPSCAN_ERROR_DECODE for that frame alone) or GOPSCAN_MISSING_PREVIOUS (the nearest
     * earlier frame of the stream, marked as a substitute). */
    int32_t missing;
    /* Since 1.1. Entries decoded before the one a decode starts at, at most, while the I
     * picture it starts from comes out concealed (default 3; 0: none). */
    int32_t preroll_entries;
    /* Since 1.2. The probe window and whether continuation files are followed, for opening,
     * indexing and reading this input, as in gopscan_index_settings (0: the stored setting). */
    int32_t probe_window;
    int32_t chain;
    /* Since 1.2. The video stream to serve: 0, the one the indexer chooses; else a transport
     * stream's PID (1 to 0x1FFF) or a program stream's stream_id (0xE0 to 0xEF). An input that
     * has no such video stream, or a bare stream, is GOPSCAN_ERROR_ARGUMENT. The stream's list
     * is "INPUT.pid0xN.glp" (N in lower-case hexadecimal) beside the input unless list_path
     * names one, and is checked as belonging to that stream. */
    int32_t pid;
} gopscan_frame_settings;

enum { GOPSCAN_MISSING_ERROR = 0, GOPSCAN_MISSING_PREVIOUS = 1 };

GOPSCAN_API void gopscan_frame_default_settings(gopscan_frame_settings* settings);

typedef enum gopscan_pixel_format {
    GOPSCAN_PIXEL_YUV420P = 1, /* Cb and Cr at half width and half height */
    GOPSCAN_PIXEL_YUV422P = 2, /* half width */
    GOPSCAN_PIXEL_YUV444P = 3
} gopscan_pixel_format;

typedef struct gopscan_stream_info {
    size_t size;
    int32_t width; /* luma samples of the decoded frames */
    int32_t height;
    int32_t pixel_format; /* a gopscan_pixel_format */
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    int32_t sample_aspect_num; /* 0/1 when unknown */
    int32_t sample_aspect_den;
    int32_t display_aspect_num;
    int32_t display_aspect_den;
    /* (4 bytes of padding on 64-bit ABIs) */
    int64_t frame_count;
    int64_t stream_size;
    int32_t mpeg1;
    int32_t progressive_sequence;
    int32_t top_field_first;     /* of the stream's first picture */
    int32_t matrix_coefficients; /* as the sequence display extension codes it; 5: BT.601 */
} gopscan_stream_info;

typedef struct gopscan_plane {
    const uint8_t* data;
    ptrdiff_t stride; /* bytes from one row to the next */
    int32_t width;    /* bytes of picture in a row */
    int32_t height;
} gopscan_plane;

/* A decoded frame. gopscan_frames_get fills it; the planes stay valid until
 * gopscan_picture_release, also after the frame source is closed. Start from a zero-filled
 * struct (`gopscan_picture picture = {.size = sizeof picture};`, or memset) with `size` set. */
typedef struct gopscan_picture {
    size_t size;
    void* reference;         /* the library's; NULL when the picture holds no frame */
    gopscan_plane planes[3]; /* Y, Cb, Cr, 8-bit samples */
    int32_t pixel_format;
    /* (4 bytes of padding on 64-bit ABIs) */
    int64_t number;
    char picture_type;     /* 'I', 'P', 'B' or 'D', of the coded picture */
    uint8_t reserved_1[3]; /* 0: the bytes up to the next int32_t, named so every ABI has them */
    int32_t top_field_first;
    int32_t repeat_first_field;
    int32_t progressive_frame;
    int32_t field_pair;  /* coded as two field pictures */
    int32_t second_copy; /* the second frame of a picture counted twice */
    int32_t decode_error_flags;
    /* The decoder flagged or concealed damage in the picture (its error flags or its own
     * corrupt mark). The same whichever way the frame is reached. */
    int32_t corrupt;
    /* Since 1.1. The decoder gave no picture for this frame: the picture of frame
     * substitute_of, the nearest earlier one, stands in (GOPSCAN_MISSING_PREVIOUS only). */
    int32_t substitute;
    /* (4 bytes of padding on 64-bit ABIs) */
    int64_t substitute_of; /* -1 unless substitute */
    /* Since 1.1. Damage reaches further back than the preroll: the frame may differ from the
     * one a decode from the stream's start gives. */
    int32_t may_differ;
    /* (4 bytes of padding on 64-bit ABIs) */
    /* Since 1.1. Seconds from the stream's first frame: the number times the frame duration
     * of the stream's first sequence header (0 for an unknown frame rate). */
    double time;
    /* Since 1.2. The presentation time stamp of the frame's coded picture, 90 kHz, 33 bits as
     * the container carries it (it wraps from 2^33 - 1 to 0; (pts - first_pts) modulo 2^33 is
     * the time from frame 0 in streams under 26.5 hours), and that of frame 0's picture; -1
     * where there is none: in a bare stream, and for a picture that does not begin first in
     * its PES packet (the packet's stamp is for the first). */
    int64_t pts;
    int64_t first_pts;
} gopscan_picture;

/* Opens `input` as the indexer does, reads its list and readies the decoder. `settings` may be
 * NULL; `threads` outside 1 to 64 is GOPSCAN_ERROR_ARGUMENT. When the input can't be indexed
 * or probed the result is GOPSCAN_ERROR_INDEX, with the step in gopscan_error_step() and a
 * one-line message. An input or list file that does not exist, is a directory or a pipe, or
 * can't be opened, read or written is GOPSCAN_ERROR_IO with the cause. */
GOPSCAN_API gopscan_result gopscan_frames_open(const char* input,
                                               const gopscan_frame_settings* settings,
                                               gopscan_frames** frames);
GOPSCAN_API void gopscan_frames_close(gopscan_frames* frames);

/* Since 1.1. A remark on how the source was opened, for the caller to show once: "" or, when
 * the list beside the input (the default list_path) belongs to another input (two inputs with
 * one stem), that this input was indexed into memory and that list left as it is. Owned by the
 * source. */
GOPSCAN_API const char* gopscan_frames_note(const gopscan_frames* frames);

/* Fills the first info->size bytes of the struct. */
GOPSCAN_API gopscan_result gopscan_frames_info(const gopscan_frames* frames,
                                               gopscan_stream_info* info);

/* Frame `number`, 0 to frame_count - 1, into `picture`, which must hold no frame: one that
 * still holds one (its `reference` is not NULL) is refused with GOPSCAN_ERROR_ARGUMENT and
 * left as it is, never overwritten (that would lose the frame it holds). The source stays
 * usable after any failure; GOPSCAN_ERROR_BUSY while another thread is inside a call on it. */
GOPSCAN_API gopscan_result gopscan_frames_get(gopscan_frames* frames, int64_t number,
                                              gopscan_picture* picture);
/* Gives the picture back; its planes are invalid afterwards. Releasing twice does nothing. */
GOPSCAN_API void gopscan_picture_release(gopscan_picture* picture);

#ifdef __cplusplus
}
#endif

#endif /* GOPSCAN_GOPSCAN_H */
