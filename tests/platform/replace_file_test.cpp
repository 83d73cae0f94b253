// Whole-file replacement on the real disk: what it replaces and refuses, the causes it names,
// its new files' names, and the removal of those that killed writers left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace gopscan::testing {
namespace {

namespace fs = std::filesystem;
using step = replace_failure::step;
using node = replace_failure::node;

const std::vector<uint8_t> new_bytes = {'n', 'e', 'w', ' ', 'l', 'i', 's', 't'};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

bool write_new(const fs::path& target, replace_failure& failure) {
    return replace_file_with(
        target.string(), [](byte_sink& sink) { return sink.write(new_bytes); }, failure);
}

TEST(replace_file, writes_names_up_to_the_file_name_limit) {
    // The new file's name is short whatever the target's, so a name that just fits the limit
    // of 255 bytes can be written, and nothing but the target is left. (Windows limits the
    // whole path to 259 bytes as well.)
    for (size_t length : {1u, 249u, 255u}) {
        temp_dir dir;
#ifdef _WIN32
        length = std::min(length, 259 - dir.path().string().size() - 1);
#endif
        const fs::path target = dir.path() / std::string(length, 'n');
        replace_failure failure;
        ASSERT_TRUE(write_new(target, failure)) << length << " bytes: " << describe(failure);
        EXPECT_EQ(read_file(target), new_bytes);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{target.filename().string()});
    }
}

TEST(replace_file, names_the_cause_of_a_failure) {
    temp_dir dir;
    fs::create_directory(dir.path() / "a directory");
    replace_failure failure;
    EXPECT_FALSE(write_new(dir.path() / "a directory", failure));
    EXPECT_EQ(failure.failed, step::not_a_file);
    EXPECT_EQ(failure.found, node::directory);
    EXPECT_EQ(describe(failure), "is a directory, not a regular file");

    EXPECT_FALSE(write_new(dir.path() / "missing" / "clip.gl", failure));
    EXPECT_EQ(failure.failed, step::create);
    EXPECT_EQ(failure.error, ENOENT);
    EXPECT_EQ(describe(failure), "can't be created: " + std::string(std::strerror(ENOENT)));

    const fs::path existing = dir.path() / "clip.gl";
    temp_dir::write_to(existing, {'o', 'l', 'd'});
    EXPECT_FALSE(replace_file_with(
        existing.string(), [](byte_sink&) { return false; }, failure));
    EXPECT_EQ(failure.failed, step::content);
    EXPECT_EQ(read_file(existing), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a directory", "clip.gl"}));
}

TEST(replace_file, knows_its_own_names) {
    EXPECT_TRUE(is_replacement_name(".gopscan-a1B2c3"));
    for (const char* name : {".gopscan-a1B2c", ".gopscan-a1B2c34", ".gopscan-a1B.c3",
                             "gopscan-a1B2c3", ".gopscan-a1B2c3.gl"}) {
        EXPECT_FALSE(is_replacement_name(name)) << name;
    }
}

#ifndef _WIN32

struct non_file_case {
    const char* name;
    node found;
    const char* described;
    // Makes the node at `at`; false when this machine or user can't.
    bool (*make)(const fs::path& at);
};

void PrintTo(const non_file_case& c, std::ostream* os) { *os << c.name; }

fs::file_type type_of(const fs::path& p) { return fs::symlink_status(p).type(); }

class replace_file_non_file : public ::testing::TestWithParam<non_file_case> {};

// Whatever is at the target that is not a regular file stays as it was, and the write fails
// naming it: a link is not followed (the file it points to keeps its bytes, a missing one is
// not made), a device is not written to nor replaced.
TEST_P(replace_file_non_file, is_left_alone_and_named) {
    temp_dir dir;
    temp_dir::write_to(dir.path() / "real.gl", {'r', 'e', 'a', 'l'});
    const fs::path target = dir.path() / "clip.gl";
    if (!GetParam().make(target)) GTEST_SKIP() << "can't make one here";
    const fs::file_type type = type_of(target);
    const std::set<std::string> names = names_in(dir.path());
    const fs::path link_target = type == fs::file_type::symlink ? fs::read_symlink(target) : "";

    replace_failure failure;
    EXPECT_FALSE(write_new(target, failure));
    EXPECT_EQ(failure.failed, step::not_a_file);
    EXPECT_EQ(failure.found, GetParam().found);
    EXPECT_EQ(describe(failure), GetParam().described);
    EXPECT_EQ(type_of(target), type);
    if (type == fs::file_type::symlink) EXPECT_EQ(fs::read_symlink(target), link_target);
    EXPECT_EQ(read_file(dir.path() / "real.gl"), (std::vector<uint8_t>{'r', 'e', 'a', 'l'}));
    EXPECT_EQ(names_in(dir.path()), names) << "a file was left behind";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(kinds, replace_file_non_file, ::testing::Values(
    non_file_case{"link_to_a_list", node::symbolic_link, "is a symbolic link, not a regular file",
        [](const fs::path& at) { fs::create_symlink("real.gl", at); return true; }},
    non_file_case{"dangling_link", node::symbolic_link, "is a symbolic link, not a regular file",
        [](const fs::path& at) { fs::create_symlink("nowhere.gl", at); return true; }},
    non_file_case{"fifo", node::fifo, "is a FIFO, not a regular file",
        [](const fs::path& at) { return ::mkfifo(at.c_str(), 0644) == 0; }},
    // The node of /dev/full (1, 7): written to, it fails; replaced, the machine loses it.
    non_file_case{"character_device", node::character_device,
        "is a character device, not a regular file",
        [](const fs::path& at) {
            return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
        }},
    non_file_case{"socket", node::socket, "is a socket, not a regular file",
        [](const fs::path& at) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (fd < 0 || at.string().size() >= sizeof address.sun_path) return false;
            std::strcpy(address.sun_path, at.c_str());
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address),
                                      sizeof address) == 0;
            ::close(fd);
            return bound;
        }}),
    [](const ::testing::TestParamInfo<non_file_case>& p) { return std::string(p.param.name); });
// clang-format on

int failing_sync(int) {
    errno = EIO;
    return -1;
}

// A list that can't be synced to the disk is not put in place: a crash could otherwise leave
// an empty list under the target's name.
TEST(replace_file, puts_nothing_in_place_that_could_not_be_synced) {
    temp_dir dir;
    const fs::path target = dir.path() / "clip.gl";
    temp_dir::write_to(target, {'o', 'l', 'd'});
    replacement_sync_call = failing_sync;
    replace_failure failure;
    const bool written = write_new(target, failure);
    replacement_sync_call = ::fsync;
    EXPECT_FALSE(written);
    EXPECT_EQ(failure.failed, step::write);
    EXPECT_EQ(failure.error, EIO);
    EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip.gl"});
}

void make_old(const fs::path& file) {
    timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - stale_replacement_seconds - 60;
    ASSERT_EQ(::lutimes(file.c_str(), times), 0) << file;
}

// Holds a lock on its own open file description, as a live writer does.
class held_file {
   public:
    explicit held_file(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
    }
    ~held_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;
    bool locked() const { return locked_; }

   private:
    int fd_;
    bool locked_ = false;
};

TEST(replace_file, removes_only_what_killed_writers_left) {
    temp_dir dir;
    const std::vector<uint8_t> some = {'x'};
    // clang-format off
    struct leftover { const char* name; bool old; bool stays; } leftovers[] = {
        {".gopscan-Old123", true,  false},  // a killed writer's
        {"clip.gl.Abc123",  true,  false},  // a killed earlier version's, for this target
        {".gopscan-New123", false, true},   // maybe a writer that has just begun
        {".gopscan-Held12", true,  true},   // a live writer's: it holds its file
        {"other.gl.Abc123", true,  true},   // another list's, by the earlier form
        {".gopscan-Old1234", true, true},   // not one of the names
        {"clip.gl.Ab.123",  true,  true},   // nor this
    };
    // clang-format on
    for (const leftover& l : leftovers) {
        temp_dir::write_to(dir.path() / l.name, some);
        if (l.old) make_old(dir.path() / l.name);
    }
    fs::create_directory(dir.path() / ".gopscan-Dir123");
    make_old(dir.path() / ".gopscan-Dir123");
    const held_file held(dir.path() / ".gopscan-Held12");
    ASSERT_TRUE(held.locked());

    replace_failure failure;
    ASSERT_TRUE(write_new(dir.path() / "clip.gl", failure)) << describe(failure);
    std::set<std::string> expected = {"clip.gl", ".gopscan-Dir123"};
    for (const leftover& l : leftovers)
        if (l.stays) expected.insert(l.name);
    EXPECT_EQ(names_in(dir.path()), expected);
}

// A writer that has held its new file for longer than the stale age (stopped, or very slow)
// keeps it: another write into the directory, here from the same process, leaves it alone.
TEST(replace_file, never_removes_a_live_writers_file) {
    temp_dir dir;
    replace_failure inner;
    bool inner_written = false;
    replace_failure failure;
    const bool written = replace_file_with(
        (dir.path() / "clip.gl").string(),
        [&](byte_sink& sink) {
            for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
                make_old(entry.path());
            inner_written = write_new(dir.path() / "other.gl", inner);
            return sink.write(new_bytes);
        },
        failure);
    EXPECT_TRUE(inner_written) << describe(inner);
    ASSERT_TRUE(written) << describe(failure);
    EXPECT_EQ(read_file(dir.path() / "clip.gl"), new_bytes);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"clip.gl", "other.gl"}));
}

// Many writers of one target and a reader: the reader only ever sees one writer's whole bytes,
// every write succeeds (none loses its new file to another's clean-up), and nothing is left.
TEST(replace_file, concurrent_writers_never_show_a_torn_file) {
    temp_dir dir;
    const fs::path target = dir.path() / "clip.gl";
    constexpr int writers = 16;
    constexpr int writes_each = 20;
    auto content_of = [](int writer) {
        return std::vector<uint8_t>(static_cast<size_t>(4096 * (writer + 1)),
                                    static_cast<uint8_t>('a' + writer));
    };
    temp_dir::write_to(target, content_of(0));
    std::atomic<int> failed_writes = 0;
    std::atomic<bool> done = false;
    std::atomic<int> torn_reads = 0;
    std::thread reader([&] {
        while (!done) {
            const std::vector<uint8_t> bytes = read_file(target);
            const int writer = bytes.empty() ? -1 : bytes[0] - 'a';
            if (writer < 0 || writer >= writers || bytes != content_of(writer)) ++torn_reads;
        }
    });
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            const std::vector<uint8_t> bytes = content_of(w);
            for (int i = 0; i < writes_each; ++i)
                if (!replace_file_contents(target.string(), bytes)) ++failed_writes;
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(torn_reads, 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip.gl"});
}

#endif

}  // namespace
}  // namespace gopscan::testing
