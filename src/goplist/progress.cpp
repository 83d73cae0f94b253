// The console progress reporter.
#include "goplist/progress.h"

#include <new>

#include "platform/terminal.h"

namespace gopscan {

// Each report is compared with the percentage last shown, which both drops repeats and tells how
// many marks a growing bar still lacks.
void console_progress::update(int32_t percent) {
    // last_percent_ starts at 0, so a first report of 0 shows nothing.
    if (percent == last_percent_) return;
    if (is_terminal_()) {
        std::fprintf(out_, "\rCreating GOP List .. %3d %%", static_cast<int>(percent));
    } else {
        if (last_percent_ == 0) std::fputs("Creating GOP List : ", out_);
        // Both quotients round down, so uneven steps lose no marks: going from 4 to 11 prints 2 -
        // 0 = 2. A lower percentage prints none.
        for (int32_t marks = percent / 5 - last_percent_ / 5; marks > 0; --marks)
            std::fputc('#', out_);
    }
    last_percent_ = percent;
}

void console_progress::close() {
    std::fputs(is_terminal_() ? "\rCreating GOP List .. done.   \n" : " done.\n", out_);
}

std::unique_ptr<progress> new_progress(int32_t kind) {
    if (kind != console_progress_kind) return nullptr;
    return std::unique_ptr<progress>(new (std::nothrow)
                                         console_progress(stderr, standard_error_is_terminal));
}

}  // namespace gopscan
