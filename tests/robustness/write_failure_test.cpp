// Lists that can't be written: a full file system, a directory that can't be written, an
// existing list that can't be replaced, something other than a file at the list's name. Each
// gets the write message and exit status 1, and an existing list is never damaged nor any
// temporary file left behind.
#include <gtest/gtest.h>

// The failures are made with a tmpfs mounted for the test and with POSIX permission bits.
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> older_list = {'a', 'n', ' ', 'o', 'l', 'd', 'e',
                                         'r', ' ', 'l', 'i', 's', 't'};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs the tool on `dir`/clip.m2v and checks the outcome of a failed write: only the progress
// display and the write message, exit status 1, the directory's files as before.
void expect_write_failure(const fs::path& dir, const fs::path& config) {
    const std::set<std::string> before = names_in(dir);
    const bool had_list = before.count("clip.gl") != 0;
    const tool_result result = run_tool(GOPSCAN_BINARY, {"clip.m2v"}, dir.string(),
                                        {{"XDG_CONFIG_HOME", config.string()}}, 120);
    EXPECT_EQ(result.exit_status, 1);
    const std::string message = std::regex_replace(
        result.standard_error, std::regex("Creating GOP List : #* done\\.\n"), "");
    EXPECT_EQ(message, "error - failed on write_gop_list().\n\tclip.m2v\n");
    EXPECT_EQ(names_in(dir), before) << "a file was left behind or removed";
    if (had_list)
        EXPECT_EQ(read_file(dir / "clip.gl"), older_list) << "the existing list was damaged";
}

// A small tmpfs mounted for one test, when the machine lets this process mount one.
class scratch_mount {
   public:
    explicit scratch_mount(const fs::path& where) : where_(where) {
        fs::create_directory(where_);
        mounted_ = ::geteuid() == 0 &&
                   ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    }
    ~scratch_mount() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    scratch_mount(const scratch_mount&) = delete;
    scratch_mount& operator=(const scratch_mount&) = delete;

    bool mounted() const { return mounted_; }
    bool make_read_only() {
        return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    // Fills the file system with one file until no byte more fits.
    void fill() {
        std::ofstream filler(where_ / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        filler.close();
        // Whatever the stream buffer still held is lost; top up byte by byte.
        for (std::ofstream more(where_ / "filler", std::ios::binary | std::ios::app);
             more.put('x') && more.flush();) {
        }
    }

   private:
    fs::path where_;
    bool mounted_ = false;
};

class write_failure_test : public ::testing::Test {
   protected:
    void SetUp() override {
        config_ = dir_.path() / "config";
        write_settings(config_.string(), "");
    }

    // The input as a symbolic link, which takes no space on the file system under test.
    void place_input(const fs::path& where) {
        fs::create_symlink(fs::absolute(test_data("fixtures/mpeg2_intra_only.m2v")),
                           where / "clip.m2v");
    }
    static void place_older_list(const fs::path& where) {
        std::ofstream(where / "clip.gl", std::ios::binary)
            .write(reinterpret_cast<const char*>(older_list.data()),
                   static_cast<std::streamsize>(older_list.size()));
    }

    temp_dir dir_;
    fs::path config_;
};

TEST_F(write_failure_test, a_full_file_system) {
    for (bool with_older_list : {false, true}) {
        const fs::path where = dir_.path() / (with_older_list ? "full_with_list" : "full");
        scratch_mount mount(where);
        if (!mount.mounted())
            GTEST_SKIP() << "can't mount a tmpfs here (needs root and mount rights)";
        place_input(where);
        if (with_older_list) place_older_list(where);
        mount.fill();
        SCOPED_TRACE(with_older_list ? "with an older list" : "without a list");
        expect_write_failure(where, config_);
    }
}

TEST_F(write_failure_test, a_read_only_file_system) {
    scratch_mount mount(dir_.path() / "read_only");
    if (!mount.mounted()) GTEST_SKIP() << "can't mount a tmpfs here (needs root and mount rights)";
    const fs::path where = dir_.path() / "read_only";
    place_input(where);
    place_older_list(where);
    ASSERT_TRUE(mount.make_read_only());
    expect_write_failure(where, config_);
}

// Permission bits don't stop the superuser, so these two run only for other users; the
// read-only file system above covers the superuser.
TEST_F(write_failure_test, a_directory_that_cant_be_written) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits don't stop the superuser";
    const fs::path where = dir_.path() / "locked";
    fs::create_directory(where);
    place_input(where);
    fs::permissions(where, fs::perms::owner_read | fs::perms::owner_exec);
    expect_write_failure(where, config_);
    fs::permissions(where, fs::perms::owner_all);
}

TEST_F(write_failure_test, an_existing_list_that_cant_be_written) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits don't stop the superuser";
    const fs::path where = dir_.path() / "open";
    fs::create_directory(where);
    place_input(where);
    place_older_list(where);
    fs::permissions(where / "clip.gl", fs::perms::owner_read);
    expect_write_failure(where, config_);
}

// Only a regular file at the list's name is replaced. A link is not followed, so the list it
// points to stays as it is; a FIFO is not opened (the run would wait for a reader); a device
// node (here that of /dev/full, as the superuser may make it) is neither written nor replaced.
TEST_F(write_failure_test, a_list_name_that_is_not_a_file) {
    struct non_file {
        const char* name;
        fs::file_type type;
        bool (*make)(const fs::path& at);
    };
    // clang-format off
    const non_file kinds[] = {
        {"link", fs::file_type::symlink,
         [](const fs::path& at) { fs::create_symlink("older.gl", at); return true; }},
        {"dangling_link", fs::file_type::symlink,
         [](const fs::path& at) { fs::create_symlink("missing.gl", at); return true; }},
        {"directory", fs::file_type::directory,
         [](const fs::path& at) { return fs::create_directory(at); }},
        {"fifo", fs::file_type::fifo,
         [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
        {"device", fs::file_type::character,
         [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }},
    };
    // clang-format on
    for (const non_file& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const fs::path where = dir_.path() / kind.name;
        fs::create_directory(where);
        place_input(where);
        temp_dir::write_to(where / "older.gl", older_list);
        if (!kind.make(where / "clip.gl")) {
            std::printf("skipped %s: can't make one here\n", kind.name);
            continue;
        }
        const std::set<std::string> before = names_in(where);
        const tool_result result = run_tool(GOPSCAN_BINARY, {"clip.m2v"}, where.string(),
                                            {{"XDG_CONFIG_HOME", config_.string()}}, 60);
        EXPECT_EQ(result.exit_status, 1);
        const std::string message = std::regex_replace(
            result.standard_error, std::regex("Creating GOP List : #* done\\.\n"), "");
        EXPECT_EQ(message, "error - failed on write_gop_list().\n\tclip.m2v\n");
        EXPECT_EQ(fs::symlink_status(where / "clip.gl").type(), kind.type);
        EXPECT_EQ(read_file(where / "older.gl"), older_list);
        EXPECT_EQ(names_in(where), before) << "a file was left behind or removed";
    }
}

}  // namespace
}  // namespace gopscan::testing
#endif
