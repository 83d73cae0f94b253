// How far the scan of a stream has come, shown to the user.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

namespace gopscan {

class progress {
   public:
    virtual ~progress() = default;
    // Shows a whole percentage, 0 to 100, if it differs from the one last shown.
    virtual void update(int32_t percent) = 0;
    // Whether the user asked to stop.
    virtual bool cancelled() = 0;
    // Ends the display; called exactly once, on every way out of the scan.
    virtual void close() = 0;
};

inline constexpr int32_t console_progress_kind = 1;

// The console reporter writes to `out`: a rewriting percentage line when `is_terminal()` says
// it is a terminal, else a bar of '#', one for every 5 %. The question is asked afresh at every
// call.
class console_progress final : public progress {
   public:
    console_progress(std::FILE* out, bool (*is_terminal)())
        : out_(out), is_terminal_(is_terminal) {}

    void update(int32_t percent) override;
    bool cancelled() override { return false; }
    void close() override;

   private:
    std::FILE* out_;
    bool (*is_terminal_)();
    int32_t last_percent_ = 0;
};

// The reporter of `kind` (1: the console reporter on the standard error stream), or null.
std::unique_ptr<progress> new_progress(int32_t kind);

}  // namespace gopscan
